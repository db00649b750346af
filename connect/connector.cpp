#include "connector.h"

#include "common/console.h"
#include "relay.h"

#include <QTcpSocket>
#include <QTimer>

namespace {
void report(const QString &text)
{
    Console::errorLine(QStringLiteral("vantorelle-connect: ") + text);
}
} // namespace

Connector::Connector(QString hostName, quint16 hostPort, Handshake::Hello hello, QObject *parent)
    : QObject(parent)
    , m_hostName(std::move(hostName))
    , m_hostPort(hostPort)
    , m_hello(std::move(hello))
{
    connect(&m_server, &QTcpServer::newConnection, this, &Connector::onLocalConnection);
}

bool Connector::listen(const QHostAddress &address, quint16 port, QString *error)
{
    if (m_server.listen(address, port))
        return true;
    *error = m_server.errorString();
    return false;
}

void Connector::onLocalConnection()
{
    while (QTcpSocket *local = m_server.nextPendingConnection())
        openTunnel(local);
}

void Connector::openTunnel(QTcpSocket *local)
{
    auto *remote = new QTcpSocket(this);
    local->setParent(this);
    auto *timer = new QTimer(remote);
    timer->setSingleShot(true);
    auto fail = [local, remote](const QString &why) {
        report(why);
        local->abort();
        local->deleteLater();
        remote->abort();
        remote->deleteLater();
    };
    // Until the host has accepted, the local side's bytes wait in its socket buffer.
    connect(timer, &QTimer::timeout, remote,
        [fail] { fail(QStringLiteral("the host did not answer the handshake in time")); });
    connect(remote, &QTcpSocket::connected, remote, [this, remote, timer] {
        remote->write(Handshake::encodeHello(m_hello));
        timer->start(Handshake::kTimeoutMs);
    });
    connect(remote, &QTcpSocket::errorOccurred, remote, [remote, fail] {
        fail(QStringLiteral("cannot reach the host: %1").arg(remote->errorString()));
    });
    connect(local, &QTcpSocket::disconnected, remote, [remote, local] {
        // The local client gave up before the tunnel was open.
        remote->abort();
        remote->deleteLater();
        local->deleteLater();
    });
    connect(remote, &QTcpSocket::readyRead, remote, [this, local, remote, timer, fail] {
        if (!remote->canReadLine()) {
            if (remote->bytesAvailable() >= Handshake::kMaxLineBytes)
                fail(QStringLiteral("the host sent an oversized handshake reply"));
            return;
        }
        timer->stop();
        const QByteArray line = remote->readLine(Handshake::kMaxLineBytes).chopped(1);
        const auto parsed = Handshake::parseReply(line);
        if (!parsed.reply) {
            fail(QStringLiteral("the host sent a malformed handshake reply: %1").arg(parsed.error));
            return;
        }
        if (parsed.reply->code != Handshake::kSuccess) {
            const QString message = parsed.reply->message;
            fail(QStringLiteral("refused by the host (%1): %2")
                     .arg(parsed.reply->code)
                     .arg(message));
            emit refused(message);
            return;
        }
        // Hand both sockets to the relay; it owns them from here.
        disconnect(remote, nullptr, remote, nullptr);
        disconnect(local, nullptr, remote, nullptr);
        timer->deleteLater();
        new Relay(local, remote, Relay::kDefaultHighWater, this);
    });
    remote->connectToHost(m_hostName, m_hostPort);
}
