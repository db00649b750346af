#include "platform/desktop/notifier.h"

#include <QSystemTrayIcon>

void Notifier::show(const QString &text, QSystemTrayIcon *tray)
{
    // Windows shows an app's notifications through its notification-area icon.
    if (!tray || !tray->isVisible() || !QSystemTrayIcon::supportsMessages())
        return;
    tray->showMessage(QStringLiteral("Vantorelle"), text, QSystemTrayIcon::Information, 5000);
}
