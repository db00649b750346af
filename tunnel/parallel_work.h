#pragma once

#include <functional>

// A few helper threads for work that splits into independent jobs, such as the records of one
// large read: job(0) to job(count - 1) run, some on helpers, and run() returns once all have.
// The caller takes jobs too, so nothing waits for a helper that is late or busy elsewhere.
namespace ParallelWork {

void run(int count, const std::function<void(int)> &job);

} // namespace ParallelWork
