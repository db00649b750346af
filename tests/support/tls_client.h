#pragma once

// Test clients of the control port, which speaks nothing but TLS: a socket that trusts exactly
// one certificate (the backend's, as the app pins it) and is encrypted before it is used.

#include "common/control_identity.h"

#include <QEventLoop>
#include <QHostAddress>
#include <QSslSocket>
#include <QTimer>

namespace TlsClient {

// Connects socket to 127.0.0.1:port and waits for the handshake, turning the event loop so that
// a server in this process gets on too; false when either fails.
[[nodiscard]] inline bool connect(
    QSslSocket &socket, quint16 port, const QByteArray &certificatePem, int timeoutMs = 30000)
{
    socket.setSslConfiguration(ControlIdentity::pinnedConfiguration(certificatePem));
    QEventLoop loop;
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    QObject::connect(&socket, &QSslSocket::encrypted, &loop, &QEventLoop::quit);
    QObject::connect(&socket, &QAbstractSocket::errorOccurred, &loop, &QEventLoop::quit);
    socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
    if (!socket.isEncrypted())
        loop.exec();
    return socket.isEncrypted();
}

} // namespace TlsClient
