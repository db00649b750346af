#include "tunnel_server.h"

#include "client_id.h"
#include "descriptor_limit.h"
#include "patient_listen.h"
#include "relay.h"
#include "secure_channel.h"

#include <QTcpSocket>

namespace {
constexpr qint64 kSweepEveryMs = 10000;

// Hands the client its answer and lets go of the connection at once: the answer is small
// enough for the kernel to take whole, and what the client sent is read first so that closing
// does not reset the connection before the answer arrives.
void answerAndClose(QTcpSocket *socket, const QByteArray &answer)
{
    socket->readAll();
    socket->write(answer);
    socket->flush();
    socket->abort();
}
} // namespace

// One connection from accept until its relay starts or it is refused.
class TunnelHandshake : public QObject
{
public:
    enum class Stage { Hello, Proof, Waiting, Open, Target };

    TunnelHandshake(TunnelServer *server, QTcpSocket *socket, QString key)
        : QObject(server)
        , m_server(server)
        , m_socket(socket)
        , m_key(std::move(key))
        , m_peer(socket->peerAddress().toString())
    {
        socket->setParent(this);
        // The handshake's lines must fit here; a longer one is refused, not buffered.
        socket->setReadBufferSize(Handshake::kMaxLineBytes);
        m_timer.setSingleShot(true);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            if (m_stage == Stage::Target)
                return refuse(Handshake::kTargetUnreachable,
                    QStringLiteral("The shared service on the host is not reachable."));
            refuse(Handshake::kMalformed, QStringLiteral("No handshake within the time allowed."));
        });
        m_timer.start(server->m_settings.handshakeTimeoutMs);
        connect(socket, &QTcpSocket::readyRead, this, &TunnelHandshake::onReadyRead);
        connect(socket, &QTcpSocket::disconnected, this, &TunnelHandshake::discard);
        connect(socket, &QTcpSocket::errorOccurred, this, &TunnelHandshake::discard);
        // Bytes that came with the connection are read on the next turn.
        QMetaObject::invokeMethod(this, &TunnelHandshake::onReadyRead, Qt::QueuedConnection);
    }

    // Its place among the pending handshakes is given back here, once, while the server lives.
    void release()
    {
        if (std::exchange(m_released, true))
            return;
        m_server->m_limiter.releasePending(m_key);
    }

    [[nodiscard]] const QString &key() const { return m_key; }
    [[nodiscard]] const QString &peer() const { return m_peer; }
    [[nodiscard]] Stage stage() const { return m_stage; }

    // Checks the client's proof: called by the server once the guessing limits allow it.
    void verify()
    {
        if (m_server->m_limiter.isBlocked(m_key, m_server->now())) {
            return refuse(Handshake::kTooManyAttempts,
                QStringLiteral("Too many failed attempts from this address; try again later."),
                false);
        }
        switch (m_exchange->verify(m_proof.clientPublic, m_proof.proof)) {
        case Srp::ServerExchange::Outcome::BadKeyExchange:
            return refuse(Handshake::kMalformed, QStringLiteral("The key exchange failed."));
        case Srp::ServerExchange::Outcome::WrongProof:
            if (m_server->m_limiter.recordFailure(m_key, m_server->now())) {
                const auto &l = m_server->m_limiter.limits();
                emit m_server->log(
                    QStringLiteral("tunnel: %1 failed handshakes from %2; refusing it for %3 s")
                        .arg(l.maxFailures)
                        .arg(m_key)
                        .arg(l.blockMs / 1000));
            }
            return refuse(
                Handshake::kUnauthorized, QStringLiteral("Wrong account or pairing code."));
        case Srp::ServerExchange::Outcome::Accepted:
            break;
        }
        const Srp::Keys keys = m_exchange->keys();
        m_channel = std::make_unique<SecureChannel>(keys.serverToClient, keys.clientToServer);
        m_socket->write(Handshake::encodeServerProof(m_exchange->serverProof()));
        m_socket->flush();
        m_exchange.reset();
        m_stage = Stage::Open;
        m_timer.start(m_server->m_settings.handshakeTimeoutMs);
        onReadyRead();
    }

    // Ends the handshake with a refusal, sealed once the channel exists.
    void refuse(int code, const QString &message, bool report = true)
    {
        if (report)
            emit m_server->log(
                QStringLiteral("tunnel: refused a connection from %1: %2").arg(m_peer, message));
        const QByteArray reply = Handshake::encodeReply({code, message});
        answerAndClose(m_socket, m_channel ? m_channel->sealer.seal(reply) : reply);
        discard();
    }

    void discard()
    {
        if (m_done)
            return;
        m_done = true;
        release();
        m_timer.stop();
        if (m_target)
            m_target->abort();
        disconnect(m_socket, nullptr, this, nullptr);
        m_socket->abort();
        deleteLater();
    }

private:
    void onReadyRead()
    {
        if (m_done)
            return;
        switch (m_stage) {
        case Stage::Hello:
        case Stage::Proof:
            return readLine();
        case Stage::Open:
            return readOpen();
        case Stage::Waiting:
        case Stage::Target:
            return; // nothing more is expected until the host has answered
        }
    }

    void readLine()
    {
        if (!m_socket->canReadLine()) {
            if (m_socket->bytesAvailable() >= Handshake::kMaxLineBytes)
                refuse(Handshake::kMalformed, QStringLiteral("The handshake is too long."));
            return;
        }
        const QByteArray line = m_socket->readLine(Handshake::kMaxLineBytes + 1).chopped(1);
        if (m_stage == Stage::Hello) {
            const QString problem = Handshake::checkHello(line);
            if (!problem.isEmpty())
                return refuse(Handshake::kMalformed,
                    QStringLiteral("Not this tunnel's handshake: %1.").arg(problem));
            m_exchange = std::make_unique<Srp::ServerExchange>(m_server->m_verifier);
            m_socket->write(
                Handshake::encodeChallenge({m_exchange->salt(), m_exchange->publicValue()}));
            m_socket->flush();
            m_stage = Stage::Proof;
            return readLine(); // a proof sent early is read as well (and fails: it cannot fit)
        }
        const auto proof = Handshake::parseProof(line);
        if (!proof.value)
            return refuse(
                Handshake::kMalformed, QStringLiteral("Malformed handshake: %1.").arg(proof.error));
        m_proof = *proof.value;
        m_stage = Stage::Waiting;
        m_timer.stop(); // waiting for the guessing budget is the host's doing, not the client's
        m_server->proofArrived(this);
    }

    void readOpen()
    {
        bool failed = false;
        const auto record
            = m_channel->opener.takeRecord(m_socket, Handshake::kMaxLineBytes, &failed);
        if (failed) {
            emit m_server->log(
                QStringLiteral("tunnel: closed a connection from %1: a record did not "
                               "authenticate")
                    .arg(m_peer));
            return discard();
        }
        if (!record)
            return;
        const auto open = Handshake::parseOpen(*record);
        if (!open.value)
            return refuse(
                Handshake::kMalformed, QStringLiteral("Malformed request: %1.").arg(open.error));
        const QString problem = ClientId::problem(*open.value);
        if (!problem.isEmpty())
            return refuse(Handshake::kMalformed, problem);
        m_clientId = *open.value;
        m_stage = Stage::Target;
        openTarget();
    }

    void openTarget()
    {
        m_target = new QTcpSocket(this);
        connect(m_target, &QTcpSocket::connected, this, [this] {
            m_timer.stop();
            m_done = true;
            release();
            disconnect(m_socket, nullptr, this, nullptr);
            disconnect(m_target, nullptr, this, nullptr);
            m_socket->write(m_channel->sealer.seal(
                Handshake::encodeReply({Handshake::kSuccess, QStringLiteral("Connected.")})));
            m_server->handshakeSucceeded(this);
            deleteLater();
        });
        connect(m_target, &QTcpSocket::errorOccurred, this, [this] {
            const auto &s = m_server->m_settings;
            emit m_server->log(
                QStringLiteral("tunnel: the shared service at %1:%2 is not reachable: %3")
                    .arg(s.targetHost)
                    .arg(s.targetPort)
                    .arg(m_target->errorString()));
            refuse(Handshake::kTargetUnreachable,
                QStringLiteral("The shared service on the host is not reachable."), false);
        });
        m_target->connectToHost(m_server->m_settings.targetHost, m_server->m_settings.targetPort);
    }

public:
    TunnelServer *m_server;
    QTcpSocket *m_socket;
    QPointer<QTcpSocket> m_target;
    std::unique_ptr<SecureChannel> m_channel;
    QString m_clientId;

private:
    QString m_key;
    QString m_peer;
    Stage m_stage = Stage::Hello;
    QTimer m_timer;
    std::unique_ptr<Srp::ServerExchange> m_exchange;
    Handshake::Proof m_proof;
    bool m_done = false;
    bool m_released = false;
};

TunnelServer::TunnelServer(Settings settings, QObject *parent)
    : QObject(parent)
    , m_settings(std::move(settings))
    , m_limiter(m_settings.limits)
{
    m_clock.start();
    m_budgetTimer.setSingleShot(true);
    connect(&m_budgetTimer, &QTimer::timeout, this, &TunnelServer::checkWaiting);
    connect(&m_server, &QTcpServer::newConnection, this, &TunnelServer::onNewConnection);
    // Out of descriptors after all (something else took them): accept again once some are free.
    PatientListen::keepAccepting(m_server, [this] {
        if (!std::exchange(m_outOfDescriptorsSaid, true))
            emit log(QStringLiteral("tunnel: out of file descriptors; new connections wait"));
    });
}

TunnelServer::~TunnelServer()
{
    stop();
}

void TunnelServer::setCredentials(const QString &account, const QString &pairingCode)
{
    const bool replacing = !m_verifier.isNull();
    m_verifier = Srp::Verifier::create(account, pairingCode);
    if (replacing)
        closeAll(true);
}

bool TunnelServer::start(QString *error)
{
    if (m_server.isListening())
        return true;
    if (m_verifier.isNull()) {
        *error = QStringLiteral("the tunnel has no pairing code to check");
        return false;
    }
    if (!PatientListen::listen(m_server, m_settings.listenAddress, m_settings.listenPort)) {
        *error = QStringLiteral("cannot listen on %1:%2: %3")
                     .arg(m_settings.listenAddress.toString())
                     .arg(m_settings.listenPort)
                     .arg(m_server.errorString());
        return false;
    }
    m_socketBudget = m_settings.socketBudget >= 0
        ? m_settings.socketBudget
        : DescriptorLimit::socketBudget(kReservedDescriptors);
    return true;
}

void TunnelServer::stop()
{
    m_server.close();
    closeAll(false);
    if (!m_clients.isEmpty()) {
        m_clients.clear();
        emit clientsChanged();
    }
}

void TunnelServer::closeAll(bool report)
{
    m_waiting.clear();
    m_budgetTimer.stop();
    const auto handshakes = std::exchange(m_handshakes, {});
    for (const QPointer<TunnelHandshake> &h : handshakes) {
        if (h)
            h->discard();
    }
    // Closed relays report through noteClosed only while they are still listed.
    const auto relays = report ? m_relays : std::exchange(m_relays, {});
    for (const QPointer<Relay> &r : relays) {
        if (r)
            r->close();
    }
}

int TunnelServer::openTunnels() const
{
    int n = 0;
    for (const auto &c : m_clients)
        n += c.second;
    return n;
}

void TunnelServer::onNewConnection()
{
    m_handshakes.removeAll(nullptr);
    if (now() - m_lastSweep >= kSweepEveryMs) {
        m_lastSweep = now();
        m_limiter.forgetExpired(now());
    }
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        if (refusedForRoom(socket))
            continue;
        const QString key = GuessLimiter::key(socket->peerAddress());
        // Refused at once, before any work: a blocked address, or one with too many handshakes
        // under way (or too many in all).
        const bool blocked = m_limiter.isBlocked(key, now());
        if (blocked || !m_limiter.admitPending(key)) {
            answerAndClose(socket,
                Handshake::encodeReply({Handshake::kTooManyAttempts,
                    blocked ? QStringLiteral(
                        "Too many failed attempts from this address; try again later.")
                            : QStringLiteral("Too many handshakes under way; try again later.")}));
            socket->deleteLater();
            continue;
        }
        holdSockets(socket);
        m_handshakes.append(new TunnelHandshake(this, socket, key));
    }
}

bool TunnelServer::refusedForRoom(QTcpSocket *socket)
{
    // A tunnel needs this socket and one to the target. Past the budget the client hears why,
    // while the descriptors kept in reserve keep the control API answering.
    if (m_socketBudget < 0 || m_sockets + 2 <= m_socketBudget)
        return false;
    const QString message
        = QStringLiteral("The host has as many tunnels open as it can; try again later.");
    if (!std::exchange(m_full, true)) {
        emit log(QStringLiteral("tunnel: refused a connection from %1: %2 (%3 tunnels and "
                                "handshakes; so are the next ones until one closes)")
                     .arg(socket->peerAddress().toString(), message)
                     .arg(m_sockets / 2));
    }
    answerAndClose(socket, Handshake::encodeReply({Handshake::kHostBusy, message}));
    socket->deleteLater();
    return true;
}

void TunnelServer::holdSockets(QTcpSocket *client)
{
    // The client's socket and the one to the target, held until the client's goes (the
    // target's goes with it or before), so handshakes in flight cannot overshoot the budget.
    m_sockets += 2;
    // Not `this` as the receiver: handing a socket on drops its connections to its holder.
    connect(client, &QObject::destroyed, &m_socketTracker, [this] {
        m_sockets -= 2;
        m_full = false;
    });
}

void TunnelServer::proofArrived(TunnelHandshake *handshake)
{
    m_waiting.removeAll(nullptr);
    if (m_limiter.isBlocked(handshake->key(), now()))
        return handshake->verify(); // refused there, without a check
    if (m_waiting.isEmpty() && m_limiter.globalWaitMs(now()) == 0)
        return handshake->verify();
    m_waiting.append(handshake);
    checkWaiting();
}

void TunnelServer::checkWaiting()
{
    for (;;) {
        m_waiting.removeAll(nullptr);
        if (m_waiting.isEmpty())
            return;
        const qint64 wait = m_limiter.globalWaitMs(now());
        if (wait > 0) {
            if (!m_budgetTimer.isActive())
                m_budgetTimer.start(int(std::min<qint64>(wait, 60000)));
            return;
        }
        m_waiting.takeFirst()->verify();
    }
}

void TunnelServer::handshakeSucceeded(TunnelHandshake *h)
{
    m_handshakes.removeAll(h);
    const QString clientId = h->m_clientId;
    auto *relay = new Relay(
        h->m_target, h->m_socket, std::move(h->m_channel), Relay::kDefaultHighWater, this);
    m_relays.append(relay);
    noteOpened(clientId);
    connect(relay, &Relay::tampered, this, [this, peer = h->peer()] {
        emit log(QStringLiteral("tunnel: closed a tunnel from %1: a record did not authenticate")
                     .arg(peer));
    });
    connect(relay, &Relay::finished, this, [this, relay, clientId] {
        if (m_relays.removeAll(relay) > 0)
            noteClosed(clientId);
    });
}

void TunnelServer::noteOpened(const QString &clientId)
{
    emit tunnelOpened(clientId);
    for (auto &c : m_clients) {
        if (c.first == clientId) {
            ++c.second;
            emit clientsChanged();
            return;
        }
    }
    m_clients.append({clientId, 1});
    emit clientsChanged();
}

void TunnelServer::noteClosed(const QString &clientId)
{
    emit tunnelClosed(clientId);
    for (qsizetype i = 0; i < m_clients.size(); ++i) {
        if (m_clients[i].first == clientId) {
            if (--m_clients[i].second == 0)
                m_clients.removeAt(i);
            emit clientsChanged();
            return;
        }
    }
}
