#pragma once

class RelayEngine;

// The threads relays move bytes on, one per core up to a few: a relay's peers are served
// without waiting for other relays' turns, and never by the event loop that also serves the
// control API. Started when first used, ended with the application.
namespace RelayThreads {

// Moves `engine` (without a parent) to the least busy thread and starts it there.
void run(RelayEngine *engine);
// Stops `engine` and deletes it on its thread; nothing after the application has ended.
void retire(RelayEngine *engine);

} // namespace RelayThreads
