#pragma once

class RelayEngine;

// The thread every relay of the process moves its bytes on: no tunnel waits for the event loop
// that serves the control API and the handshakes. One thread, not one a core: under load its
// poll hands it several ready connections at once, where threads of their own would each be
// woken for every message (measured with pgbench: 77 us of relay CPU a transaction on one
// thread, 105 on two, 136 on four, at the same rate). Started when first used, ended with the
// application.
namespace RelayThread {

// Moves `engine` (without a parent) to the thread and starts it there.
void run(RelayEngine *engine);
// Stops `engine` and deletes it on the thread; nothing after the application has ended.
void retire(RelayEngine *engine);

} // namespace RelayThread
