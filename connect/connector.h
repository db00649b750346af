#pragma once

#include "rendezvous/rendezvous.h"
#include "tunnel_client.h"
#include "turn/relay_url.h"
#include "turn/stun_message.h"
#include "turn/turn_session.h"

#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QTcpServer>

class LaneStriper;
class TurnAllocation;
class UnixListener;

// Listens locally; every local connection of this user becomes one tunnel to the host.
class Connector : public QObject
{
    Q_OBJECT

public:
    // Descriptors kept for everything but tunnels.
    static constexpr int kReservedDescriptors = 32;

    Connector(QString hostName, quint16 hostPort, TunnelClient::Credentials credentials,
        QObject *parent = nullptr);
    ~Connector() override;

    // Tunnels go through a TURN relay to the host's relayed address instead of to the host, each
    // through an allocation of its own.
    void useRelay(RelayUrl relay, TurnCredentials credentials, Stun::Endpoint relayed);
    // The host is found by its account on a rendezvous broker instead: each tunnel races the
    // record's direct addresses and, with `relay`, its relayed address, and keeps the first
    // whose handshake completes. The record is looked up now, and again when a tunnel found
    // nothing that works.
    void useRendezvous(RendezvousSettings settings, std::optional<RelayUrl> relay,
        TurnCredentials relayCredentials);

    // How long direct paths go alone before the relay joins the race, unless one of them has
    // connected by then: a host on the same LAN then costs the relay nothing.
    static constexpr int kDirectHeadStartMs = 300;
    static constexpr std::chrono::milliseconds kLookupTimeout {15000};
    // Lanes a tunnel through the relay asks for unless told otherwise: the relay holds each
    // connection to a small window (coturn: 64 KiB), and the tunnel's bytes are spread over all
    // of them. Each is an allocation of its own on the relay.
    static constexpr int kRelayLanes = 12;
    void setRelayLanes(int lanes) { m_relayLanes = std::clamp(lanes, 1, Handshake::kMaxLanes); }

    // False with a reason when the local address cannot be listened on. With `anyone`, every
    // connection is served; else only those that come from a socket of this user.
    bool listen(const QHostAddress &address, quint16 port, bool anyone, QString *error);
    // A Unix socket at `path` that only this user can connect to (Linux).
    bool listenUnix(const QString &path, QString *error);
    [[nodiscard]] quint16 localPort() const { return m_server.serverPort(); }
    [[nodiscard]] QString unixPath() const;

signals:
    // The host refused, or the other end could not prove the code: nothing further can succeed.
    // (A host that is full refuses one tunnel only; that is reported and the tool goes on.)
    void refused(const QString &message);

private:
    struct Race;
    void onLocalConnection();
    void accepted(QTcpSocket *local);
    void openTunnel(QTcpSocket *local);
    Race *newRace(QTcpSocket *local, bool announceOnWin);
    void raceRecord(QTcpSocket *local, const RendezvousRecord &record);
    void openDirect(Race *race, const QString &host, quint16 port, const QString &line);
    void openThroughRelay(Race *race, const Stun::Endpoint &relayed);
    // `relayed`: the path goes through the relay to that address, and more lanes may follow it.
    void handshake(Race *race, QTcpSocket *remote, const QString &line,
        std::optional<Stun::Endpoint> relayed = std::nullopt);
    // The tunnel's further lanes, each through an allocation of its own to `relayed`.
    void openLanes(
        LaneStriper *striper, const Handshake::LaneGrant &grant, const Stun::Endpoint &relayed);
    // A path failed: said and done `usual` way only when it was the last, or the one that
    // held the tunnel's proof (`final`).
    void pathEnded(Race *race, std::function<void()> usual, bool refusal, bool final);
    void settle(Race *race, QTcpSocket *winner);
    void startLookup();
    void onLookup(const RendezvousLookupResult &result);
    void track(QObject *socket);

    QTcpServer m_server;
    UnixListener *m_unix = nullptr;
    bool m_anyone = false;
    QString m_hostName;
    quint16 m_hostPort;
    TunnelClient::Credentials m_credentials;
    std::optional<RelayUrl> m_relay;
    TurnCredentials m_relayCredentials;
    Stun::Endpoint m_relayed;
    std::optional<RendezvousSettings> m_rendezvous;
    std::optional<RendezvousRecord> m_record;
    RendezvousLookup *m_lookup = nullptr;
    QList<QPointer<QTcpSocket>> m_waitingForRecord;
    quint64 m_lastRace = 0;
    ProofTurns m_turns;
    int m_relayLanes = kRelayLanes;
    int m_socketBudget = -1; // two sockets a tunnel: the local one and the one to the host
    int m_sockets = 0;
    QObject m_socketTracker; // counts them down as they go
};
