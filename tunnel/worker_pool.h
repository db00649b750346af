#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// A fixed set of threads for work that must not hold up an event loop (the key exchange's group
// arithmetic). The threads live as long as the pool, so that a flood does not make threads come
// and go; urgent jobs go ahead of the others. Jobs report back by posting to the loop themselves.
class WorkerPool
{
public:
    explicit WorkerPool(int threads);
    // Lets the jobs under way finish, drops those not begun, and joins the threads.
    ~WorkerPool();
    WorkerPool(const WorkerPool &) = delete;
    WorkerPool &operator=(const WorkerPool &) = delete;

    // Runs job on a worker; with none (none could be made) on the caller's thread at once.
    void run(std::function<void()> job, bool urgent = false);
    [[nodiscard]] int threads() const { return int(m_threads.size()); }

private:
    void work();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_urgent;
    std::deque<std::function<void()>> m_jobs;
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};
