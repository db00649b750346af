#pragma once

#include <QObject>
#include <functional>

// A polite request from outside to end the app: SIGTERM, SIGINT or SIGHUP on Unix (a session
// that ends, Ctrl+C, `kill`). On Windows the system asks through the window (WM_CLOSE,
// WM_ENDSESSION), which Qt already turns into a close, so nothing is installed there.
namespace Termination {

// Calls `handler` on the event loop, in `context`'s thread, for each request.
void onRequest(QObject *context, std::function<void()> handler);

} // namespace Termination
