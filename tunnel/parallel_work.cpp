#include "parallel_work.h"

#include <QThread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace {
struct Batch
{
    Batch(std::function<void(int)> job, int count, std::function<void()> done)
        : job(std::move(job))
        , count(count)
        , done(std::move(done))
    { }
    std::function<void(int)> job;
    int count;
    std::function<void()> done;
    std::atomic<int> next = 0;
    std::atomic<int> finished = 0;
    std::mutex mutex;
    std::condition_variable completed;
    bool complete = false; // under mutex
};

void work(Batch &batch)
{
    for (int i; (i = batch.next.fetch_add(1)) < batch.count;) {
        batch.job(i);
        if (batch.finished.fetch_add(1) + 1 == batch.count) {
            if (batch.done)
                batch.done();
            const std::lock_guard lock(batch.mutex);
            batch.complete = true;
            batch.completed.notify_all();
        }
    }
}

class Helpers
{
public:
    Helpers()
        // One core is the caller's.
        : m_count(std::clamp(QThread::idealThreadCount() - 1, 0, 3))
    {
        for (int i = 0; i < m_count; ++i)
            std::thread([this] { serve(); }).detach();
    }

    [[nodiscard]] bool any() const { return m_count > 0; }

    void post(const std::shared_ptr<Batch> &batch)
    {
        {
            const std::lock_guard lock(m_mutex);
            m_queue.push_back(batch);
            ++m_queued;
        }
        m_wake.notify_all();
    }

    void withdraw(const std::shared_ptr<Batch> &batch)
    {
        const std::lock_guard lock(m_mutex);
        m_queued -= int(std::erase(m_queue, batch));
    }

private:
    void serve()
    {
        for (;;) {
            // A large transfer brings a batch every read: a helper that has just worked looks
            // for the next one a moment before it sleeps, as waking it takes longer than a job.
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
            while (m_queued.load(std::memory_order_relaxed) == 0
                && std::chrono::steady_clock::now() < until)
                std::this_thread::yield();
            std::shared_ptr<Batch> batch;
            {
                std::unique_lock lock(m_mutex);
                m_wake.wait(lock, [&] {
                    // Batches whose jobs have all been taken are left to those at work on them.
                    while (!m_queue.empty()
                        && m_queue.front()->next.load() >= m_queue.front()->count) {
                        m_queue.pop_front();
                        --m_queued;
                    }
                    return !m_queue.empty();
                });
                batch = m_queue.front();
            }
            work(*batch);
        }
    }

    const int m_count;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::shared_ptr<Batch>> m_queue;
    std::atomic<int> m_queued = 0; // m_queue's size, for a look without the lock
};

Helpers &helpers()
{
    static auto *h = new Helpers; // never ends: its threads outlive every caller
    return *h;
}
} // namespace

namespace ParallelWork {

void run(int count, const std::function<void(int)> &job)
{
    if (count < 2 || !helpers().any()) {
        for (int i = 0; i < count; ++i)
            job(i);
        return;
    }
    // The jobs refer to the caller's state, which lasts until every one has run.
    auto batch = std::make_shared<Batch>(std::cref(job), count, nullptr);
    helpers().post(batch);
    work(*batch);
    helpers().withdraw(batch);
    std::unique_lock lock(batch->mutex);
    batch->completed.wait(lock, [&] { return batch->complete; });
}

bool available()
{
    return helpers().any();
}

void start(int count, std::function<void(int)> job, std::function<void()> done)
{
    if (count == 0 || !helpers().any()) {
        for (int i = 0; i < count; ++i)
            job(i);
        done();
        return;
    }
    helpers().post(std::make_shared<Batch>(std::move(job), count, std::move(done)));
}

} // namespace ParallelWork
