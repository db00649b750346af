/*
 * Runs queued jobs on threads that share two queues and a stop flag, all guarded by one mutex.
 * run() queues a job and wakes one worker, and work() loops until the destructor sets the flag.
 */
#include "worker_pool.h"

#include <system_error>

WorkerPool::WorkerPool(int threads)
{
    for (int i = 0; i < threads; ++i) {
        try {
            m_threads.emplace_back([this] { work(); });
        } catch (const std::system_error &) {
            break; // fewer workers, or the caller's thread
        }
    }
}

WorkerPool::~WorkerPool()
{
    {
        const std::lock_guard lock(m_mutex);
        m_stopping = true;
        m_urgent.clear();
        m_jobs.clear();
    }
    // Every sleeping worker must see the flag, or join() would wait forever.
    m_wake.notify_all();
    for (std::thread &t : m_threads)
        t.join();
}

void WorkerPool::run(std::function<void()> job, bool urgent)
{
    if (m_threads.empty())
        return job();
    {
        const std::lock_guard lock(m_mutex);
        (urgent ? m_urgent : m_jobs).push_back(std::move(job));
    }
    m_wake.notify_one();
}

void WorkerPool::work()
{
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(
                lock, [this] { return m_stopping || !m_urgent.empty() || !m_jobs.empty(); });
            if (m_stopping)
                return;
            // Ordinary jobs start only while no urgent one is queued.
            auto &queue = m_urgent.empty() ? m_jobs : m_urgent;
            job = std::move(queue.front());
            queue.pop_front();
        }
        // Runs unlocked, so other workers can proceed.
        job();
    }
}
