#include "connector.h"

#include "common/console.h"
#include "descriptor_limit.h"
#include "local_peer.h"
#include "patient_listen.h"
#include "relay.h"
#include "secure_channel.h"
#include "tunnel_client.h"
#include "turn_allocation.h"
#include "unix_listener.h"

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

Connector::~Connector() = default;

bool Connector::listen(const QHostAddress &address, quint16 port, bool anyone, QString *error)
{
    m_anyone = anyone;
    if (m_server.listen(address, port))
        return true;
    *error = m_server.errorString();
    return false;
}

bool Connector::listenUnix(const QString &path, QString *error)
{
    m_unix = new UnixListener(this);
    connect(m_unix, &UnixListener::refused, this, [](const QString &why) {
        report(QStringLiteral("refused a local connection: %1").arg(why));
    });
    connect(m_unix, &UnixListener::connection, this, [this](qintptr descriptor) {
        auto *local = new QTcpSocket(this);
        local->setSocketDescriptor(descriptor);
        accepted(local);
    });
    return m_unix->listen(path, error);
}

QString Connector::unixPath() const
{
    return m_unix ? m_unix->path() : QString();
}

void Connector::onLocalConnection()
{
    while (QTcpSocket *local = m_server.nextPendingConnection()) {
        // Every user of this machine can reach a loopback port; only this user's programs
        // may use the tunnel, which enters the host with this user's pairing code.
        if (!m_anyone) {
            if (const QString why = LocalPeer::refusal(local->socketDescriptor()); !why.isEmpty()) {
                report(QStringLiteral("refused a local connection from port %1: %2")
                           .arg(local->peerPort())
                           .arg(why));
                local->abort();
                local->deleteLater();
                continue;
            }
        }
        accepted(local);
    }
}

void Connector::accepted(QTcpSocket *local)
{
    track(local);
    if (m_socketBudget >= 0 && m_sockets + 1 > m_socketBudget) {
        report(QStringLiteral("%1 sockets open, as many as the descriptor limit allows; "
                              "closed a new local connection")
                   .arg(m_sockets - 1));
        local->abort();
        local->deleteLater();
        return;
    }
    openTunnel(local);
}

void Connector::track(QObject *socket)
{
    ++m_sockets;
    // Not `this` as the receiver: the relay takes the sockets over.
    connect(socket, &QObject::destroyed, &m_socketTracker, [this] { --m_sockets; });
}

void Connector::useRelay(RelayUrl relay, TurnCredentials credentials, Stun::Endpoint relayed)
{
    m_relay = std::move(relay);
    m_relayCredentials = std::move(credentials);
    m_relayed = std::move(relayed);
}

void Connector::openTunnel(QTcpSocket *local)
{
    local->setParent(this);
    if (m_relay)
        return openThroughRelay(local);
    auto *remote = new QTcpSocket(this);
    track(remote);
    report(QStringLiteral("tunnel direct to %1:%2").arg(m_hostName).arg(m_hostPort));
    handshake(local, remote);
    remote->connectToHost(m_hostName, m_hostPort);
}

void Connector::openThroughRelay(QTcpSocket *local)
{
    if (!m_allocation) {
        m_allocation = new TurnAllocation(*m_relay, m_relayCredentials, this);
        connect(m_allocation, &TurnAllocation::lost, this, [this](const QString &why) {
            report(QStringLiteral("relay %1: %2").arg(m_relay->toString(), why));
            // The next tunnel allocates again.
            std::exchange(m_allocation, nullptr)->deleteLater();
        });
        connect(m_allocation, &TurnAllocation::log, this, [](const QString &l) { report(l); });
        m_allocation->start();
    }
    // Until the relay has connected us, the local side's bytes wait in its socket buffer.
    m_allocation->connectTo(
        m_relayed, local, [this, local](QTcpSocket *remote, const QString &why) {
            if (!remote) {
                report(QStringLiteral("cannot reach the host through the relay %1: %2")
                           .arg(m_relay->toString(), why));
                local->abort();
                local->deleteLater();
                return;
            }
            remote->setParent(this);
            track(remote);
            if (local->state() != QAbstractSocket::ConnectedState) {
                local->deleteLater();
                remote->abort();
                remote->deleteLater();
                return; // its local client gave up meanwhile
            }
            report(QStringLiteral("tunnel via relay %1 to %2")
                       .arg(m_relay->toString(), m_relayed.toString()));
            handshake(local, remote);
        });
}

void Connector::handshake(QTcpSocket *local, QTcpSocket *remote)
{
    auto *client = new TunnelClient(remote, m_credentials, remote, &m_turns);
    const auto drop = [local, remote] {
        local->abort();
        local->deleteLater();
        remote->abort();
        remote->deleteLater();
    };
    // Once the proof is out, anything but the host's own proof ends the tool: an end that
    // answers a proof with a refusal, a close or nothing may have tested a guess of the code
    // with it, and would test one more with every further tunnel.
    const auto unproven = [this, drop](const QString &what) {
        const QString why
            = QStringLiteral("the other end could not prove that it knows the pairing code: %1")
                  .arg(what);
        report(why);
        drop();
        emit refused(why);
    };
    // Until the host has accepted, the local side's bytes wait in its socket buffer.
    connect(client, &TunnelClient::failed, this, [client, drop, unproven](const QString &why) {
        if (client->proofUnanswered())
            return unproven(QStringLiteral("%1; the account or the pairing code is wrong, or it "
                                           "is not the host")
                                .arg(why));
        report(why);
        drop();
    });
    connect(client, &TunnelClient::refused, this,
        [this, client, drop, unproven](int code, const QString &message) {
            if (client->proofUnanswered())
                return unproven(QStringLiteral("it answered the proof with a refusal (%1): %2 "
                                               "The account or the pairing code is wrong, or it "
                                               "is not the host.")
                                    .arg(code)
                                    .arg(shown(message)));
            report(QStringLiteral("refused by the host (%1): %2").arg(code).arg(shown(message)));
            drop();
            // A full host refuses this tunnel only, before its challenge; the open ones and
            // later ones go on.
            if (code != Handshake::kHostBusy)
                emit refused(message);
        });
    connect(client, &TunnelClient::hostUnproven, this, [unproven] {
        unproven(QStringLiteral("its proof was wrong; it is not the host, or someone is in "
                                "between"));
    });
    connect(remote, &QTcpSocket::errorOccurred, client, [remote, client, drop, unproven] {
        if (client->proofUnanswered())
            return unproven(QStringLiteral("the connection ended before it answered the proof "
                                           "(%1); the account or the pairing code is wrong, or "
                                           "it is not the host")
                                .arg(remote->errorString()));
        report(QStringLiteral("cannot reach the host: %1").arg(remote->errorString()));
        delete client;
        drop();
    });
    connect(local, &QTcpSocket::disconnected, client, [client, drop] {
        // A proof that is out is answered first: how the other end answers it counts.
        if (client->proofUnanswered())
            return;
        // The local client gave up before the tunnel was open.
        delete client;
        drop();
    });
    connect(client, &TunnelClient::ready, this, [this, local, remote, client, drop] {
        if (local->state() != QAbstractSocket::ConnectedState) {
            client->deleteLater();
            return drop(); // its local client left while the proof was out
        }
        // Hand both sockets to the relay; it owns them from here.
        disconnect(remote, nullptr, client, nullptr);
        disconnect(local, nullptr, client, nullptr);
        disconnect(remote, nullptr, this, nullptr);
        new Relay(local, remote, client->takeChannel(), Relay::kDefaultHighWater, this);
        client->deleteLater();
    });
}
