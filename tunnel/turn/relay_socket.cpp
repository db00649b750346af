/*
 * Opens the TCP or TLS connection to a relay in two steps: create() picks and configures the
 * socket, then connectTo() starts it and waits for the signal that means STUN can flow.
 * connectTo() goes by the socket's own type, not by the URL's tls flag, so it needs the socket
 * that create() made for the same relay.
 */
#include "turn/relay_socket.h"

#include <QSslConfiguration>
#include <QSslSocket>

QTcpSocket *RelaySocket::create(const RelayUrl &relay, QObject *parent)
{
    if (!relay.tls)
        return new QTcpSocket(parent);
    auto *socket = new QSslSocket(parent);
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setProtocol(QSsl::TlsV1_2OrLater);
    config.setPeerVerifyMode(QSslSocket::VerifyPeer);
    if (!relay.caFile.isEmpty())
        config.setCaCertificates(QSslCertificate::fromPath(relay.caFile, QSsl::Pem));
    socket->setSslConfiguration(config);
    return socket;
}

void RelaySocket::connectTo(
    QTcpSocket *socket, const RelayUrl &relay, QObject *context, std::function<void()> ready)
{
    if (auto *ssl = qobject_cast<QSslSocket *>(socket)) {
        // Not connected(), which a QSslSocket emits before its handshake: a request written there
        // would come too early.
        QObject::connect(ssl, &QSslSocket::encrypted, context, ready);
        ssl->connectToHostEncrypted(relay.host, relay.port);
        return;
    }
    QObject::connect(socket, &QTcpSocket::connected, context, ready);
    socket->connectToHost(relay.host, relay.port);
}

bool RelaySocket::checkCaFile(const QString &path, QString *error)
{
    if (QSslCertificate::fromPath(path, QSsl::Pem).isEmpty()) {
        *error = QStringLiteral("%1 holds no PEM certificate").arg(path);
        return false;
    }
    return true;
}
