#include "parallel_work.h"

#include <QThread>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace {
struct Batch
{
    Batch(const std::function<void(int)> *job, int count)
        : job(job)
        , count(count)
    { }
    const std::function<void(int)> *job;
    int count;
    std::atomic<int> next = 0;
    std::mutex mutex;
    std::condition_variable idle;
    int users = 0; // helpers at work on it; under mutex
};

void work(Batch &batch)
{
    for (int i; (i = batch.next.fetch_add(1)) < batch.count;)
        (*batch.job)(i);
}

class Helpers
{
public:
    Helpers()
    {
        // One core is the caller's.
        const int count = std::clamp(QThread::idealThreadCount() - 1, 0, 3);
        for (int i = 0; i < count; ++i)
            std::thread([this] { serve(); }).detach(); // they wait for work until the process ends
        m_count = count;
    }

    void run(int count, const std::function<void(int)> &job)
    {
        if (m_count == 0 || count < 2) {
            for (int i = 0; i < count; ++i)
                job(i);
            return;
        }
        Batch batch {&job, count};
        {
            const std::lock_guard lock(m_mutex);
            m_queue.push_back(&batch);
        }
        m_wake.notify_all();
        work(batch);
        {
            // No helper takes it up from here on; those that did are waited for.
            const std::lock_guard lock(m_mutex);
            m_queued -= int(std::erase(m_queue, &batch));
        }
        std::unique_lock lock(batch.mutex);
        batch.idle.wait(lock, [&] { return batch.users == 0; });
    }

private:
    void serve()
    {
        for (;;) {
            Batch *batch = nullptr;
            {
                std::unique_lock lock(m_mutex);
                m_wake.wait(lock, [&] {
                    // Batches whose jobs have all been taken are left to their callers.
                    while (
                        !m_queue.empty() && m_queue.front()->next.load() >= m_queue.front()->count)
                        m_queue.pop_front();
                    return !m_queue.empty();
                });
                batch = m_queue.front();
                const std::lock_guard users(batch->mutex);
                ++batch->users;
            }
            work(*batch);
            const std::lock_guard lock(batch->mutex);
            --batch->users;
            batch->idle.notify_one();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Batch *> m_queue;
    std::atomic<int> m_queued = 0; // m_queue's size, for a look without the lock
    int m_count = 0;
};
} // namespace

namespace ParallelWork {

void run(int count, const std::function<void(int)> &job)
{
    static auto *helpers = new Helpers; // never ends: its threads outlive every caller
    helpers->run(count, job);
}

} // namespace ParallelWork
