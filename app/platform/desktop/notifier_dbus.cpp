#include "platform/desktop/notifier.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QVariantMap>

void Notifier::show(const QString &text, QSystemTrayIcon *)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    QDBusMessage call
        = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.Notifications"),
            QStringLiteral("/org/freedesktop/Notifications"),
            QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    // The desktop entry lets the desktop show the app's name and icon with it.
    const QVariantMap hints {{QStringLiteral("desktop-entry"), QStringLiteral("vantorelle")}};
    call << QStringLiteral("Vantorelle") << quint32(0) << QStringLiteral("vantorelle") << text
         << QString() << QStringList() << hints << qint32(-1);
    // Not waited for; a desktop without the service answers with an error nobody reads.
    bus.send(call);
}
