#pragma once

#include <functional>

// A few helper threads for work that splits into independent jobs, such as the records of one
// large read. Started when first used; they wait for work until the process ends.
namespace ParallelWork {

// job(0) to job(count - 1) run, some on helpers, and run() returns once all have. The caller
// takes jobs too, so nothing waits for a helper that is late or busy elsewhere.
void run(int count, const std::function<void(int)> &job);

// True when there are helpers, so that start() runs its jobs beside the caller.
[[nodiscard]] bool available();

// The same without waiting: the jobs run on helpers, then `done` runs on the helper that ran the
// last of them. Without helpers, all of it runs here before start() returns.
void start(int count, std::function<void(int)> job, std::function<void()> done);

} // namespace ParallelWork
