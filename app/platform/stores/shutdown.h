#pragma once

#include <QDeadlineTimer>
#include <functional>

// Work that must reach the disk before the process ends at once (preferences, secrets).
namespace Shutdown {

// A hook flushes what it holds and may spin the event loop until `deadline` at most.
using FlushHook = std::function<void(QDeadlineTimer deadline)>;

void addFlushHook(FlushHook hook);

// Runs every hook in the order added, all within one shared deadline.
void runFlushHooks(QDeadlineTimer deadline);

} // namespace Shutdown
