#include "connector.h"

#include "common/console.h"
#include "descriptor_limit.h"
#include "patient_listen.h"
#include "relay.h"
#include "secure_channel.h"
#include "tunnel_client.h"

#include <QTcpSocket>
#include <QTimer>

namespace {
void report(const QString &text)
{
    Console::errorLine(QStringLiteral("vantorelle-connect: ") + text);
}

// What the host says is text from the network: control characters are shown as escapes.
QString shown(const QString &text)
{
    QString out;
    for (const QChar c : text) {
        const QChar::Category cat = c.category();
        if (cat == QChar::Other_Control || cat == QChar::Other_Format
            || cat == QChar::Separator_Line || cat == QChar::Separator_Paragraph || c.isSurrogate())
            out += QStringLiteral("\\u%1").arg(uint(c.unicode()), 4, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out;
}
} // namespace

Connector::Connector(
    QString hostName, quint16 hostPort, TunnelClient::Credentials credentials, QObject *parent)
    : QObject(parent)
    , m_hostName(std::move(hostName))
    , m_hostPort(hostPort)
    , m_credentials(std::move(credentials))
{
    connect(&m_server, &QTcpServer::newConnection, this, &Connector::onLocalConnection);
    // Out of descriptors after all: accept again once some are free.
    PatientListen::keepAccepting(m_server);
    m_socketBudget = DescriptorLimit::socketBudget(kReservedDescriptors);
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
    while (QTcpSocket *local = m_server.nextPendingConnection()) {
        track(local);
        if (m_socketBudget >= 0 && m_sockets + 1 > m_socketBudget) {
            report(QStringLiteral("%1 sockets open, as many as the descriptor limit allows; "
                                  "closed a new local connection")
                       .arg(m_sockets - 1));
            local->abort();
            local->deleteLater();
            continue;
        }
        openTunnel(local);
    }
}

void Connector::track(QObject *socket)
{
    ++m_sockets;
    // Not `this` as the receiver: the relay takes the sockets over.
    connect(socket, &QObject::destroyed, &m_socketTracker, [this] { --m_sockets; });
}

void Connector::openTunnel(QTcpSocket *local)
{
    auto *remote = new QTcpSocket(this);
    track(remote);
    local->setParent(this);
    auto *client = new TunnelClient(remote, m_credentials, remote);
    const auto drop = [local, remote] {
        local->abort();
        local->deleteLater();
        remote->abort();
        remote->deleteLater();
    };
    // Until the host has accepted, the local side's bytes wait in its socket buffer.
    connect(client, &TunnelClient::failed, this, [drop](const QString &why) {
        report(why);
        drop();
    });
    connect(client, &TunnelClient::refused, this, [this, drop](int code, const QString &message) {
        report(QStringLiteral("refused by the host (%1): %2").arg(code).arg(shown(message)));
        drop();
        // A full host refuses this tunnel only; the open ones and later ones go on.
        if (code != Handshake::kHostBusy)
            emit refused(message);
    });
    connect(client, &TunnelClient::hostUnproven, this, [this, drop] {
        const QString why = QStringLiteral(
            "the other end did not prove that it knows the pairing code: it is not the host, "
            "or someone is in between; nothing was sent");
        report(why);
        drop();
        emit refused(why);
    });
    connect(remote, &QTcpSocket::errorOccurred, client, [remote, client, drop] {
        report(QStringLiteral("cannot reach the host: %1").arg(remote->errorString()));
        delete client;
        drop();
    });
    connect(local, &QTcpSocket::disconnected, client, [client, drop] {
        // The local client gave up before the tunnel was open.
        delete client;
        drop();
    });
    connect(client, &TunnelClient::ready, this, [this, local, remote, client] {
        // Hand both sockets to the relay; it owns them from here.
        disconnect(remote, nullptr, client, nullptr);
        disconnect(local, nullptr, client, nullptr);
        disconnect(remote, nullptr, this, nullptr);
        new Relay(local, remote, client->takeChannel(), Relay::kDefaultHighWater, this);
        client->deleteLater();
    });
    remote->connectToHost(m_hostName, m_hostPort);
}
