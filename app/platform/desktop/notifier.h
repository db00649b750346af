#pragma once

#include <QString>

class QSystemTrayIcon;

namespace Notifier {

// Shows text as a desktop notification of the app, without waiting for it: through the
// session's notification service on Linux, as a message of the tray icon on Windows. Nothing
// happens, and nothing is written, when the desktop has neither.
void show(const QString &text, QSystemTrayIcon *tray);

} // namespace Notifier
