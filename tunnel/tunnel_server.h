#pragma once

#include "guess_limiter.h"
#include "handshake.h"
#include "srp_exchange.h"
#include "worker_pool.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QTcpServer>
#include <QTimer>

#include <memory>

class LaneStriper;
class Relay;
class QTcpSocket;
class TunnelHandshake;

// The host side of the tunnel: clients that prove they know the pairing code reach one local
// TCP service through an encrypted channel.
class TunnelServer : public QObject
{
    Q_OBJECT

public:
    struct Settings
    {
        QHostAddress listenAddress = QHostAddress::Any;
        quint16 listenPort = 60704;
        QString targetHost = QStringLiteral("127.0.0.1");
        quint16 targetPort = 5432;
        GuessLimiter::Limits limits;
        int handshakeTimeoutMs = Handshake::kTimeoutMs;
        // Sockets tunnels and handshakes may hold at once (two each: the client's and the
        // target's); -1 takes what the descriptor limit leaves after kReservedDescriptors.
        int socketBudget = -1;
        // How long a tunnel's further lanes may take to join before it goes on with one.
        int laneJoinTimeoutMs = 20000;
    };

    // Descriptors kept for everything but tunnels: the control API, files, the event loop.
    static constexpr int kReservedDescriptors = 64;

    explicit TunnelServer(Settings settings, QObject *parent = nullptr);
    ~TunnelServer() override;

    // The account and pairing code clients must prove; only a verifier of them is kept. Called
    // again, it closes every tunnel and handshake that began under the old ones.
    void setCredentials(const QString &account, const QString &pairingCode);

    // Starts listening; false with a reason.
    bool start(QString *error);
    // Stops listening and closes every tunnel and every pending handshake.
    void stop();
    [[nodiscard]] bool isListening() const { return m_server.isListening(); }
    [[nodiscard]] quint16 port() const { return m_server.serverPort(); }

    // A connection that came some other way (through a relay) goes through the same budget,
    // limits, handshake and caps as one accepted here, counted as coming from `countAs`; `peer`
    // names it on the console. Takes the socket; closed at once while not listening.
    void acceptConnection(QTcpSocket *socket, const QHostAddress &countAs, const QString &peer);

    // Client ID to open tunnels, in the order of first connection.
    [[nodiscard]] QList<QPair<QString, int>> clients() const { return m_clients; }
    [[nodiscard]] int openTunnels() const;
    [[nodiscard]] int pendingHandshakes() const { return m_limiter.pending(); }
    [[nodiscard]] const GuessLimiter &limiter() const { return m_limiter; }
    // Sockets held by tunnels and handshakes under way, against the budget (-1: none).
    [[nodiscard]] int heldSockets() const { return m_sockets; }
    [[nodiscard]] int socketBudget() const { return m_socketBudget; }

signals:
    // One line for the console; never carries a secret.
    void log(const QString &line);
    void clientsChanged();
    // One tunnel of clientId has opened or closed (not sent for those that stop() closes).
    void tunnelOpened(const QString &clientId);
    void tunnelClosed(const QString &clientId);

private:
    friend class TunnelHandshake;

    void onNewConnection();
    void admit(QTcpSocket *socket, const QHostAddress &countAs, const QString &peer);
    // Past the budget the client is told so at once; true when it was.
    bool refusedForRoom(QTcpSocket *socket, const QString &peer);
    void holdSockets(QTcpSocket *client);
    // A handshake has a valid hello: its challenge is made once its address's turn has come
    // and a worker is free.
    void helloArrived(TunnelHandshake *handshake);
    void queueChallenge(TunnelHandshake *handshake);
    void startChallenges();
    // A handshake has its client's proof: check it now, or let it wait its turn while the
    // budget is spent.
    void proofArrived(TunnelHandshake *handshake);
    void checkWaiting();
    [[nodiscard]] TunnelHandshake *takeNextWaiting();
    void startCheck(TunnelHandshake *handshake);
    void checkDone(const QPointer<TunnelHandshake> &handshake, const GuessLimiter::Origin &origin,
        Srp::ServerExchange::Outcome outcome);
    void handshakeSucceeded(TunnelHandshake *handshake);
    // The lanes a tunnel gets, of those its client offered.
    [[nodiscard]] Handshake::LaneGrant grantLanes(TunnelHandshake *handshake);
    void laneArrived(TunnelHandshake *handshake, const Handshake::Join &join);
    void noteOpened(const QString &clientId);
    void noteClosed(const QString &clientId);
    void closeAll(bool report);
    [[nodiscard]] qint64 now() const { return m_clock.elapsed(); }

    Settings m_settings;
    Srp::Verifier m_verifier;
    QTcpServer m_server;
    QElapsedTimer m_clock;
    GuessLimiter m_limiter;
    qint64 m_lastSweep = 0;
    QTimer m_budgetTimer;
    QList<QPointer<TunnelHandshake>> m_waiting; // for the global budget, oldest first
    QHash<QString, qint64> m_lastChecked; // network: when a check of its last began
    QList<QPointer<TunnelHandshake>> m_challengeQueue; // waiting for a worker, oldest first
    int m_challengesRunning = 0;
    QList<QPointer<TunnelHandshake>> m_handshakes;
    QList<QPair<QString, int>> m_clients;
    QList<QPointer<Relay>> m_relays;
    struct LaneSet
    {
        QPointer<LaneStriper> striper;
        QByteArray key;
    };
    QHash<QByteArray, LaneSet> m_laneSets; // by tunnel id, while lanes may still join
    int m_socketBudget = -1;
    int m_sockets = 0; // two for each connection that passed the budget, while its socket lives
    QObject m_socketTracker; // counts them down as they go
    bool m_full = false; // refusing for room since the last time there was some
    bool m_outOfDescriptorsSaid = false;
    // The group arithmetic runs here, never on the event loop that also serves the control
    // API; a few jobs at a time, so that checks (first in line) never wait behind a flood. Last,
    // so that its workers are gone before what their jobs use.
    std::unique_ptr<WorkerPool> m_arithmetic;
};
