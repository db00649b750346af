#include "connector.h"

#include "common/console.h"
#include "descriptor_limit.h"
#include "lane_striper.h"
#include "local_peer.h"
#include "loopback_pair.h"
#include "patient_listen.h"
#include "relay.h"
#include "secure_channel.h"
#include "tunnel_client.h"
#include "turn/turn_allocation.h"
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

// One local connection's paths to the host, raced; the first whose handshake completes carries
// it. A single path (--host, --relay) is a race of one.
struct Connector::Race : QObject
{
    QPointer<QTcpSocket> local;
    quint64 id = 0;
    bool announceOnWin = false; // several paths: the line is the winner's, said when it wins
    QList<QPointer<QTcpSocket>> remotes;
    QList<QPointer<TunnelClient>> clients;
    int open = 0; // paths still going, one being connected through the relay included
    int directConnected = 0;
    bool settled = false;
    std::function<void()> relayLater; // the relay path, while it waits for its turn
    QTimer headStart;
    // What is said (and done) when every path fails: a refusal by the host over the rest.
    std::function<void()> outcome;
    bool outcomeIsRefusal = false;
};

void Connector::useRelay(RelayUrl relay, TurnCredentials credentials, Stun::Endpoint relayed)
{
    m_relay = std::move(relay);
    m_relayCredentials = std::move(credentials);
    m_relayed = std::move(relayed);
}

void Connector::useRendezvous(
    RendezvousSettings settings, std::optional<RelayUrl> relay, TurnCredentials relayCredentials)
{
    m_rendezvous = std::move(settings);
    m_relay = std::move(relay);
    m_relayCredentials = std::move(relayCredentials);
    startLookup();
}

void Connector::startLookup()
{
    if (m_lookup)
        return;
    m_lookup = new RendezvousLookup(*m_rendezvous, this);
    connect(m_lookup, &RendezvousLookup::finished, this, &Connector::onLookup);
    m_lookup->start(m_credentials.account, kLookupTimeout);
}

void Connector::onLookup(const RendezvousLookupResult &result)
{
    if (m_lookup)
        std::exchange(m_lookup, nullptr)->deleteLater();
    using Outcome = RendezvousLookupResult::Outcome;
    if (result.outcome == Outcome::Found) {
        m_record = result.record;
        QStringList direct;
        for (const RendezvousEndpoint &e : result.record.direct)
            direct.append(e.toString());
        report(QStringLiteral("rendezvous: the host's record gives %1%2")
                   .arg(direct.isEmpty() ? QStringLiteral("no direct address")
                                         : QStringLiteral("direct %1").arg(direct.join(u' ')),
                       result.record.relayed
                           ? QStringLiteral(", relayed %1").arg(result.record.relayed->toString())
                           : QString()));
    } else {
        report(QStringLiteral("rendezvous: no usable record for %1: %2")
                   .arg(m_credentials.account, shown(result.reason)));
        // A broker that cannot be asked now leaves the last record standing.
        if (result.outcome == Outcome::NoRecord || result.outcome == Outcome::Expired
            || result.outcome == Outcome::Malformed)
            m_record.reset();
    }
    const auto waiting = std::exchange(m_waitingForRecord, {});
    for (const QPointer<QTcpSocket> &local : waiting) {
        if (!local)
            continue;
        if (m_record && local->state() == QAbstractSocket::ConnectedState) {
            raceRecord(local, *m_record);
        } else {
            local->abort();
            local->deleteLater();
        }
    }
}

Connector::Race *Connector::newRace(QTcpSocket *local, bool announceOnWin)
{
    auto *race = new Race;
    race->setParent(this);
    race->local = local;
    race->id = ++m_lastRace;
    race->announceOnWin = announceOnWin;
    race->headStart.setSingleShot(true);
    connect(local, &QTcpSocket::disconnected, race, [this, race] {
        // A proof that is out is answered first: how the other end answers it counts.
        for (const QPointer<TunnelClient> &client : std::as_const(race->clients)) {
            if (client && client->proofUnanswered())
                return;
        }
        // The local client gave up before the tunnel was open.
        settle(race, nullptr);
    });
    return race;
}

void Connector::openTunnel(QTcpSocket *local)
{
    local->setParent(this);
    if (m_rendezvous) {
        if (m_record)
            return raceRecord(local, *m_record);
        // Until the record is in, the local side's bytes wait in its socket buffer.
        m_waitingForRecord.append(local);
        return startLookup();
    }
    Race *race = newRace(local, false);
    if (m_relay)
        openThroughRelay(race, m_relayed);
    else
        openDirect(race, m_hostName, m_hostPort,
            QStringLiteral("tunnel direct to %1:%2").arg(m_hostName).arg(m_hostPort));
}

void Connector::raceRecord(QTcpSocket *local, const RendezvousRecord &record)
{
    Race *race = newRace(local, true);
    for (const RendezvousEndpoint &direct : record.direct)
        openDirect(race, direct.address.toString(), direct.port,
            QStringLiteral("tunnel direct to %1").arg(direct.toString()));
    if (m_relay && record.relayed) {
        const Stun::Endpoint relayed {record.relayed->address, record.relayed->port};
        race->relayLater = [this, race, relayed] { openThroughRelay(race, relayed); };
        connect(&race->headStart, &QTimer::timeout, race, [race] {
            if (race->directConnected == 0 && race->relayLater)
                std::exchange(race->relayLater, {})();
        });
        if (record.direct.isEmpty())
            std::exchange(race->relayLater, {})();
        else
            race->headStart.start(kDirectHeadStartMs);
    }
    if (race->open == 0 && !race->relayLater) {
        report(record.relayed && !m_relay
                ? QStringLiteral("the host can only be reached through its relay: give --relay")
                : QStringLiteral("the host's record gives no address to try"));
        settle(race, nullptr);
    }
}

void Connector::openDirect(Race *race, const QString &host, quint16 port, const QString &line)
{
    auto *remote = new QTcpSocket(this);
    track(remote);
    if (!race->announceOnWin)
        report(line);
    connect(remote, &QTcpSocket::connected, race, [race] { ++race->directConnected; });
    handshake(race, remote, line);
    remote->connectToHost(host, port);
}

void Connector::openThroughRelay(Race *race, const Stun::Endpoint &relayed)
{
    // An allocation of its own for every tunnel: a relay connects an allocation to one peer
    // address once at a time (446 Connection Already Exists, also for a while after a close), and
    // every tunnel goes to the one relayed address of the host. It lives as long as the tunnel's
    // connection; closing its control connection gives it back.
    auto *allocation = new TurnAllocation(*m_relay, m_relayCredentials, this);
    connect(allocation, &TurnAllocation::log, this, [](const QString &l) { report(l); });
    connect(allocation, &TurnAllocation::lost, this, [this, allocation](const QString &why) {
        // Before the connection came, its own callback says why.
        if (allocation->parent() != this)
            report(QStringLiteral("relay %1: %2").arg(m_relay->toString(), why));
        allocation->deleteLater();
    });
    // A race that ends before the relay answers takes its allocation along.
    connect(race, &QObject::destroyed, allocation, [this, allocation] {
        if (allocation->parent() == this)
            allocation->deleteLater();
    });
    allocation->start();
    ++race->open;
    // Until the relay has connected us, the local side's bytes wait in its socket buffer.
    allocation->connectTo(relayed, race,
        [this, race, relayed, allocation = QPointer<TurnAllocation>(allocation)](
            QTcpSocket *remote, const QString &why) {
            --race->open;
            if (race->settled || !remote) {
                if (remote) {
                    remote->abort();
                    remote->deleteLater();
                }
                if (allocation)
                    allocation->deleteLater();
                if (race->settled)
                    return;
                const QString line
                    = QStringLiteral("cannot reach the host through the relay %1: %2")
                          .arg(m_relay->toString(), why);
                return pathEnded(
                    race, [line] { report(line); }, false, false);
            }
            remote->setParent(this);
            track(remote);
            if (allocation)
                allocation->setParent(remote);
            const QString line = QStringLiteral("tunnel via relay %1 to %2")
                                     .arg(m_relay->toString(), relayed.toString());
            if (!race->announceOnWin)
                report(line);
            handshake(race, remote, line, relayed);
        });
}

void Connector::handshake(
    Race *race, QTcpSocket *remote, const QString &line, std::optional<Stun::Endpoint> relayed)
{
    auto *client = new TunnelClient(remote, m_credentials, remote, &m_turns);
    client->setRace(race->id);
    // A further lane is one socket more, and the striper holds a loopback pair.
    if (relayed)
        client->offerLanes(m_socketBudget < 0
                ? m_relayLanes
                : std::min(m_relayLanes, m_socketBudget - m_sockets - 1));
    ++race->open;
    race->remotes.append(remote);
    race->clients.append(client);
    // This path goes; the others race on.
    const auto dropPath = [race, remote, client] {
        disconnect(remote, nullptr, race, nullptr);
        disconnect(client, nullptr, race, nullptr);
        remote->abort();
        remote->deleteLater();
    };
    // Once the proof is out, anything but the host's own proof ends the tool: an end that
    // answers a proof with a refusal, a close or nothing may have tested a guess of the code
    // with it, and would test one more with every further tunnel.
    const auto unproven = [this, race](const QString &what) {
        const QString why
            = QStringLiteral("the other end could not prove that it knows the pairing code: %1")
                  .arg(what);
        report(why);
        settle(race, nullptr);
        emit refused(why);
    };
    // Until the host has accepted, the local side's bytes wait in its socket buffer.
    connect(client, &TunnelClient::failed, race,
        [this, race, client, dropPath, unproven](const QString &why) {
            if (client->proofUnanswered())
                return unproven(QStringLiteral("%1; the account or the pairing code is wrong, or "
                                               "it is not the host")
                                    .arg(why));
            const bool final = client->proofSent();
            dropPath();
            pathEnded(
                race, [why] { report(why); }, false, final);
        });
    connect(client, &TunnelClient::refused, race,
        [this, race, client, dropPath, unproven](int code, const QString &message) {
            if (client->proofUnanswered())
                return unproven(QStringLiteral("it answered the proof with a refusal (%1): %2 "
                                               "The account or the pairing code is wrong, or it "
                                               "is not the host.")
                                    .arg(code)
                                    .arg(shown(message)));
            const bool final = client->proofSent();
            dropPath();
            pathEnded(
                race,
                [this, code, message] {
                    report(QStringLiteral("refused by the host (%1): %2")
                               .arg(code)
                               .arg(shown(message)));
                    // A full host refuses this tunnel only, before its challenge; the open
                    // ones and later ones go on.
                    if (code != Handshake::kHostBusy)
                        emit refused(message);
                },
                true, final);
        });
    connect(client, &TunnelClient::hostUnproven, race, [unproven] {
        unproven(QStringLiteral("its proof was wrong; it is not the host, or someone is in "
                                "between"));
    });
    connect(
        remote, &QTcpSocket::errorOccurred, race, [this, race, remote, client, dropPath, unproven] {
            if (client->proofUnanswered())
                return unproven(QStringLiteral("the connection ended before it answered the "
                                               "proof (%1); the account or the pairing code is "
                                               "wrong, or it is not the host")
                                    .arg(remote->errorString()));
            const QString line
                = QStringLiteral("cannot reach the host: %1").arg(remote->errorString());
            const bool final = client->proofSent();
            dropPath();
            pathEnded(
                race, [line] { report(line); }, false, final);
        });
    connect(client, &TunnelClient::ready, race, [this, race, remote, client, line, relayed] {
        QTcpSocket *local = race->local;
        if (!local || local->state() != QAbstractSocket::ConnectedState)
            return settle(race, nullptr); // its local client left while the proof was out
        if (race->announceOnWin)
            report(line);
        // Hand both sockets to the relay; it owns them from here.
        disconnect(remote, nullptr, race, nullptr);
        disconnect(client, nullptr, race, nullptr);
        disconnect(local, nullptr, race, nullptr);
        disconnect(remote, nullptr, this, nullptr);
        auto channel = client->takeChannel();
        settle(race, remote);
        QTcpSocket *carrier = remote;
        const Handshake::LaneGrant grant = client->laneGrant();
        if (grant.lanes > 1 && relayed) {
            QString error;
            if (const auto pair = LoopbackPair::make(this, &error)) {
                track(pair->inner);
                track(pair->outer);
                auto *striper = new LaneStriper(pair->outer, grant.lanes, remote, this);
                connect(striper, &LaneStriper::failed, this, [](const QString &why) {
                    report(QStringLiteral("closed a tunnel: %1").arg(why));
                });
                carrier = pair->inner;
                openLanes(striper, grant, *relayed);
            } else {
                // The host waits for lanes that never come, and goes on with the one.
                report(QStringLiteral("a tunnel keeps one lane: %1").arg(error));
            }
        }
        auto *relay = new Relay(local, carrier, std::move(channel), Relay::kDefaultHighWater, this);
        connect(relay, &Relay::tampered, this, [] {
            report(QStringLiteral("closed a tunnel: a record from the host did not authenticate"));
        });
        connect(relay, &Relay::cutShort, this, [] {
            report(QStringLiteral("a tunnel broke off before the host ended it; the local "
                                  "connection was reset"));
        });
        client->deleteLater();
    });
}

void Connector::openLanes(
    LaneStriper *striper, const Handshake::LaneGrant &grant, const Stun::Endpoint &relayed)
{
    for (int lane = 1; lane < grant.lanes; ++lane) {
        // As the tunnel's first connection: a relay connects an allocation to one peer once.
        auto *allocation = new TurnAllocation(*m_relay, m_relayCredentials, this);
        connect(
            allocation, &TurnAllocation::lost, this, [allocation] { allocation->deleteLater(); });
        connect(striper, &QObject::destroyed, allocation, [this, allocation] {
            if (allocation->parent() == this)
                allocation->deleteLater();
        });
        allocation->start();
        allocation->connectTo(relayed, striper,
            [this, striper = QPointer<LaneStriper>(striper), grant, lane,
                allocation = QPointer<TurnAllocation>(allocation)](
                QTcpSocket *remote, const QString &why) {
                // The tunnel ended, or gave up on its lanes, while this one was on its way:
                // nothing went wrong, and the host need not hear of it.
                if (remote && striper && !striper->takes(lane)) {
                    remote->abort();
                    remote->deleteLater();
                    if (allocation)
                        allocation->deleteLater();
                    return;
                }
                if (!remote || !striper) {
                    if (remote) {
                        remote->abort();
                        remote->deleteLater();
                    }
                    if (allocation)
                        allocation->deleteLater();
                    // One line a tunnel: the first lane that fails decides.
                    if (striper && !striper->gaveUpLanes()) {
                        report(QStringLiteral("a tunnel's lane %1 cannot reach the host through "
                                              "the relay: %2; the tunnel goes on with one")
                                   .arg(lane)
                                   .arg(why));
                        striper->giveUpLanes();
                    }
                    return;
                }
                remote->setParent(this);
                track(remote);
                if (allocation)
                    allocation->setParent(remote);
                remote->write(Handshake::encodeJoin(
                    {grant.tunnel, lane, Handshake::laneToken(grant.key, grant.tunnel, lane)}));
                if (!striper->join(lane, remote)) {
                    remote->abort();
                    remote->deleteLater();
                }
            });
    }
}

void Connector::pathEnded(Race *race, std::function<void()> usual, bool refusal, bool final)
{
    if (race->settled)
        return;
    --race->open;
    // The host has answered this path's proof: the tunnel's one proof went here, so its
    // answer is the tunnel's.
    if (final || !race->outcome || refusal || !race->outcomeIsRefusal) {
        race->outcome = std::move(usual);
        race->outcomeIsRefusal = refusal;
    }
    if (!final && race->open > 0)
        return;
    if (!final && race->relayLater)
        return std::exchange(race->relayLater, {})();
    const auto outcome = race->outcome;
    const bool nothingWorked = !final && !race->outcomeIsRefusal;
    settle(race, nullptr);
    outcome();
    // The host may have moved: a fresh record for the next tunnels.
    if (m_rendezvous && nothingWorked)
        startLookup();
}

void Connector::settle(Race *race, QTcpSocket *winner)
{
    if (std::exchange(race->settled, true))
        return;
    race->relayLater = {};
    race->headStart.stop();
    m_turns.endRace(race->id);
    for (const QPointer<QTcpSocket> &remote : std::as_const(race->remotes)) {
        if (!remote || remote == winner)
            continue;
        disconnect(remote, nullptr, race, nullptr);
        remote->abort();
        remote->deleteLater();
    }
    if (!winner && race->local) {
        disconnect(race->local, nullptr, race, nullptr);
        race->local->abort();
        race->local->deleteLater();
    }
    race->deleteLater();
}
