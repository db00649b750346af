#include "tunnel_server.h"

#include "client_id.h"
#include "common/constant_time.h"
#include "descriptor_limit.h"
#include "lane_striper.h"
#include "loopback_pair.h"
#include "patient_listen.h"
#include "relay.h"
#include "secure_channel.h"

#include <QTcpSocket>
#include <QThread>

#include <limits>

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
    enum class Stage {
        Hello,
        Challenge, // the host makes its challenge, or waits for its turn to
        Proof,
        Waiting, // for the guessing budget
        Checking,
        Open,
        Target,
    };

    TunnelHandshake(
        TunnelServer *server, QTcpSocket *socket, GuessLimiter::Origin origin, QString peer)
        : QObject(server)
        , m_server(server)
        , m_socket(socket)
        , m_origin(std::move(origin))
        , m_peer(std::move(peer))
    {
        socket->setParent(this);
        // The handshake's lines must fit here; a longer one is refused, not buffered.
        socket->setReadBufferSize(Handshake::kMaxLineBytes);
        m_timer.setSingleShot(true);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            switch (m_stage) {
            case Stage::Target:
                return refuse(Handshake::kTargetUnreachable,
                    QStringLiteral("The shared service on the host is not reachable."));
            case Stage::Challenge:
            case Stage::Waiting:
                // The host's own delay: its turns are taken by others.
                return refuse(Handshake::kTooManyAttempts, kUnderWay, false);
            case Stage::Checking:
                return; // the check does not take that long
            case Stage::Hello:
            case Stage::Proof:
            case Stage::Open:
                break;
            }
            refuse(Handshake::kMalformed, QStringLiteral("No handshake within the time allowed."));
        });
        m_timer.start(server->m_settings.handshakeTimeoutMs);
        connect(socket, &QTcpSocket::readyRead, this, &TunnelHandshake::onReadyRead);
        connect(socket, &QTcpSocket::disconnected, this, &TunnelHandshake::discard);
        connect(socket, &QTcpSocket::errorOccurred, this, &TunnelHandshake::discard);
        // Bytes that came with the connection are read on the next turn.
        QMetaObject::invokeMethod(this, &TunnelHandshake::onReadyRead, Qt::QueuedConnection);
    }

    static inline const QString kUnderWay
        = QStringLiteral("Too many handshakes under way; try again later.");
    static inline const QString kBlocked
        = QStringLiteral("Too many failed attempts from this address; try again later.");

    // Its place among the pending handshakes is given back here, once, while the server lives.
    void release()
    {
        if (std::exchange(m_released, true))
            return;
        m_server->m_limiter.releasePending(m_origin);
    }

    [[nodiscard]] const GuessLimiter::Origin &origin() const { return m_origin; }
    [[nodiscard]] const QString &peer() const { return m_peer; }
    [[nodiscard]] Stage stage() const { return m_stage; }
    // Still waiting in this stage, not refused or closed meanwhile.
    [[nodiscard]] bool isIn(Stage stage) const { return !m_done && m_stage == stage; }

    // The challenge the server had made: sent, and the proof awaited.
    void challengeReady(std::shared_ptr<Srp::ServerExchange> exchange)
    {
        if (!exchange)
            return refuse(Handshake::kMalformed, QStringLiteral("The key exchange failed."));
        m_exchange = std::move(exchange);
        m_socket->write(
            Handshake::encodeChallenge({m_exchange->salt(), m_exchange->publicValue()}));
        m_socket->flush();
        m_stage = Stage::Proof;
        m_timer.start(m_server->m_settings.handshakeTimeoutMs);
        readLine(); // a proof sent early is read as well (and fails: it cannot fit)
    }

    void waitForBudget()
    {
        m_stage = Stage::Waiting;
        m_timer.start(m_server->m_limiter.limits().maxWaitMs);
    }

    // What a worker needs to check the proof; the exchange is the worker's until checked().
    struct Check
    {
        std::shared_ptr<Srp::ServerExchange> exchange;
        Handshake::Proof proof;
    };
    Check beginCheck()
    {
        m_stage = Stage::Checking;
        m_timer.stop();
        return {m_exchange, m_proof};
    }

    void checked(Srp::ServerExchange::Outcome outcome)
    {
        switch (outcome) {
        case Srp::ServerExchange::Outcome::BadKeyExchange:
            return refuse(Handshake::kMalformed, QStringLiteral("The key exchange failed."));
        case Srp::ServerExchange::Outcome::WrongProof:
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
        if (m_done)
            return;
        if (report)
            emit m_server->log(
                QStringLiteral("tunnel: refused a connection from %1: %2").arg(m_peer, message));
        const QByteArray reply = Handshake::encodeReply({code, message});
        answerAndClose(m_socket, m_channel ? m_channel->sealer.seal(reply) : reply);
        discard();
    }

    // A lane that joined a tunnel: its socket goes to the tunnel's striper.
    QTcpSocket *takeLane()
    {
        m_done = true;
        release();
        m_timer.stop();
        disconnect(m_socket, nullptr, this, nullptr);
        m_socket->setReadBufferSize(0);
        deleteLater();
        return m_socket;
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
        case Stage::Challenge:
        case Stage::Waiting:
        case Stage::Checking:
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
            if (auto join = Handshake::parseJoin(line)) {
                if (!join->value)
                    return refuse(Handshake::kMalformed,
                        QStringLiteral("Malformed lane: %1.").arg(join->error));
                return m_server->laneArrived(this, *join->value);
            }
            const QString problem = Handshake::checkHello(line);
            if (!problem.isEmpty())
                return refuse(Handshake::kMalformed,
                    QStringLiteral("Not this tunnel's handshake: %1.").arg(problem));
            m_stage = Stage::Challenge;
            return m_server->helloArrived(this);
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
        const QString problem = ClientId::problem(open.value->clientId);
        if (!problem.isEmpty())
            return refuse(Handshake::kMalformed, problem);
        m_clientId = open.value->clientId;
        m_endRecords = open.value->endRecords;
        m_lanesOffered = open.value->lanes;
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
            m_grant = m_server->grantLanes(this);
            m_socket->write(m_channel->sealer.seal(Handshake::encodeReply(
                {Handshake::kSuccess, QStringLiteral("Connected."), m_endRecords, m_grant})));
            if (m_endRecords)
                m_channel->agreeOnEndRecords();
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
    bool m_endRecords = false; // the client knows end records
    int m_lanesOffered = 1;
    Handshake::LaneGrant m_grant;
    std::optional<LoopbackPair::Pair> m_pair; // between the relay and the lanes' striper

private:
    GuessLimiter::Origin m_origin;
    QString m_peer;
    Stage m_stage = Stage::Hello;
    QTimer m_timer;
    std::shared_ptr<Srp::ServerExchange> m_exchange;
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
    // One worker a core at most, and a few do: each check or challenge takes milliseconds.
    m_arithmetic = std::make_unique<WorkerPool>(std::clamp(QThread::idealThreadCount(), 1, 4));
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
    // Their results are posted to this object, which must outlive every job.
    m_arithmetic.reset();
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
    m_challengeQueue.clear();
    m_budgetTimer.stop();
    const auto handshakes = std::exchange(m_handshakes, {});
    for (const QPointer<TunnelHandshake> &h : handshakes) {
        if (h)
            h->discard();
    }
    for (const LaneSet &set : std::exchange(m_laneSets, {})) {
        if (set.striper)
            set.striper->close();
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
    while (QTcpSocket *socket = m_server.nextPendingConnection())
        admit(socket, socket->peerAddress(), socket->peerAddress().toString());
}

void TunnelServer::acceptConnection(
    QTcpSocket *socket, const QHostAddress &countAs, const QString &peer)
{
    if (!m_server.isListening()) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    socket->setParent(this);
    admit(socket, countAs, peer);
}

void TunnelServer::admit(QTcpSocket *socket, const QHostAddress &countAs, const QString &peer)
{
    m_handshakes.removeAll(nullptr);
    if (now() - m_lastSweep >= kSweepEveryMs) {
        m_lastSweep = now();
        m_limiter.forgetExpired(now());
        m_lastChecked.removeIf([this](QHash<QString, qint64>::iterator it) {
            return now() - it.value() >= m_limiter.limits().failureWindowMs;
        });
    }
    if (refusedForRoom(socket, peer))
        return;
    const GuessLimiter::Origin origin = GuessLimiter::origin(countAs);
    // Refused at once, before any work: a blocked address, or one with too many handshakes
    // under way (or its network, or everyone).
    const bool blocked = m_limiter.isBlocked(origin.address, now());
    if (blocked || !m_limiter.admitPending(origin)) {
        answerAndClose(socket,
            Handshake::encodeReply({Handshake::kTooManyAttempts,
                blocked ? TunnelHandshake::kBlocked : TunnelHandshake::kUnderWay}));
        socket->deleteLater();
        return;
    }
    holdSockets(socket);
    m_handshakes.append(new TunnelHandshake(this, socket, origin, peer));
}

bool TunnelServer::refusedForRoom(QTcpSocket *socket, const QString &peer)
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
                     .arg(peer, message)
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

void TunnelServer::helloArrived(TunnelHandshake *handshake)
{
    // Before any group arithmetic: an address that asks faster than its turns come waits for
    // them, and past a short wait is refused.
    const qint64 wait = m_limiter.helloWaitMs(handshake->origin(), now());
    if (wait < 0)
        return handshake->refuse(Handshake::kTooManyAttempts, TunnelHandshake::kUnderWay, false);
    if (wait == 0)
        return queueChallenge(handshake);
    QTimer::singleShot(int(wait), handshake, [this, handshake] { queueChallenge(handshake); });
}

void TunnelServer::queueChallenge(TunnelHandshake *handshake)
{
    if (!handshake->isIn(TunnelHandshake::Stage::Challenge))
        return;
    m_challengeQueue.append(handshake);
    startChallenges();
}

void TunnelServer::startChallenges()
{
    // Two jobs a worker keep them busy while each waits little; the rest wait here, bounded by
    // the caps on pending handshakes and by each handshake's time limit.
    while (m_challengesRunning < 2 * std::max(1, m_arithmetic->threads())
        && !m_challengeQueue.isEmpty()) {
        const QPointer<TunnelHandshake> handshake = m_challengeQueue.takeFirst();
        if (!handshake || !handshake->isIn(TunnelHandshake::Stage::Challenge))
            continue;
        ++m_challengesRunning;
        m_arithmetic->run([this, handshake, verifier = m_verifier]() mutable {
            std::shared_ptr<Srp::ServerExchange> exchange;
            try {
                exchange = std::make_shared<Srp::ServerExchange>(verifier);
            } catch (const std::exception &) {
                // Refused by the handshake, as a key exchange that failed.
            }
            QMetaObject::invokeMethod(
                this,
                [this, handshake = std::move(handshake), exchange = std::move(exchange)]() mutable {
                    --m_challengesRunning;
                    if (handshake && handshake->isIn(TunnelHandshake::Stage::Challenge))
                        handshake->challengeReady(std::move(exchange));
                    startChallenges();
                },
                Qt::QueuedConnection);
        });
    }
}

void TunnelServer::proofArrived(TunnelHandshake *handshake)
{
    m_waiting.removeIf([](const QPointer<TunnelHandshake> &h) {
        return !h || !h->isIn(TunnelHandshake::Stage::Waiting);
    });
    const GuessLimiter::Origin &origin = handshake->origin();
    if (m_limiter.isBlocked(origin.address, now()))
        return handshake->refuse(Handshake::kTooManyAttempts, TunnelHandshake::kBlocked, false);
    if (m_waiting.isEmpty() && m_limiter.globalWaitMs(now()) == 0)
        return startCheck(handshake);
    // While wrong codes have spent the budget, one or two proofs of each address wait their
    // turn, not a flood of them ahead of everyone else's. While it is only held by checks under
    // way, a proof waits whatever its address: refused after its proof, a genuine client could
    // not tell the host from an impostor testing its guess (many people behind one NAT, or
    // one client tool with many tunnels opening at once).
    if (!m_limiter.spentOnFailures(now())) {
        handshake->waitForBudget();
        m_waiting.append(handshake);
        return checkWaiting();
    }
    qsizetype fromAddress = 0;
    qsizetype fromNetwork = 0;
    for (const QPointer<TunnelHandshake> &h : std::as_const(m_waiting)) {
        fromAddress += h->origin().address == origin.address;
        fromNetwork += h->origin().network == origin.network;
    }
    const auto &limits = m_limiter.limits();
    if (fromAddress >= limits.maxWaitingPerAddress || fromNetwork >= limits.maxWaitingPerNetwork)
        return handshake->refuse(Handshake::kTooManyAttempts, TunnelHandshake::kUnderWay, false);
    handshake->waitForBudget();
    m_waiting.append(handshake);
    checkWaiting();
}

TunnelHandshake *TunnelServer::takeNextWaiting()
{
    // The network whose last check is oldest goes first (one never checked before all), the
    // oldest proof first within it: an attacker who keeps spending the budget is served after
    // whoever has not been.
    qsizetype best = -1;
    qint64 bestChecked = 0;
    for (qsizetype i = 0; i < m_waiting.size(); ++i) {
        const QPointer<TunnelHandshake> &h = m_waiting.at(i);
        if (!h || !h->isIn(TunnelHandshake::Stage::Waiting))
            continue;
        const auto last = m_lastChecked.constFind(h->origin().network);
        const qint64 checked
            = last == m_lastChecked.cend() ? std::numeric_limits<qint64>::min() : last.value();
        if (best < 0 || checked < bestChecked) {
            best = i;
            bestChecked = checked;
        }
    }
    if (best < 0) {
        m_waiting.clear();
        return nullptr;
    }
    return m_waiting.takeAt(best);
}

void TunnelServer::checkWaiting()
{
    for (;;) {
        if (m_waiting.isEmpty())
            return;
        const qint64 wait = m_limiter.globalWaitMs(now());
        if (wait > 0) {
            m_budgetTimer.start(int(std::min<qint64>(wait, m_limiter.limits().failureWindowMs)));
            return;
        }
        TunnelHandshake *next = takeNextWaiting();
        if (!next)
            return;
        if (m_limiter.isBlocked(next->origin().address, now())) {
            next->refuse(Handshake::kTooManyAttempts, TunnelHandshake::kBlocked, false);
            continue;
        }
        startCheck(next);
    }
}

void TunnelServer::startCheck(TunnelHandshake *handshake)
{
    m_limiter.beginCheck(now());
    m_lastChecked.insert(handshake->origin().network, now());
    TunnelHandshake::Check check = handshake->beginCheck();
    // Ahead of the challenges: a check holds its place in the budget until it is done.
    m_arithmetic->run(
        [this, handshake = QPointer<TunnelHandshake>(handshake), origin = handshake->origin(),
            check = std::move(check)]() mutable {
            auto outcome = Srp::ServerExchange::Outcome::BadKeyExchange;
            try {
                outcome = check.exchange->verify(check.proof.clientPublic, check.proof.proof);
            } catch (const std::exception &) { }
            QMetaObject::invokeMethod(
                this,
                [this, handshake = std::move(handshake), origin = std::move(origin), outcome] {
                    checkDone(handshake, origin, outcome);
                },
                Qt::QueuedConnection);
        },
        true);
}

void TunnelServer::checkDone(const QPointer<TunnelHandshake> &handshake,
    const GuessLimiter::Origin &origin, Srp::ServerExchange::Outcome outcome)
{
    // Counted whether or not the client is still there to hear it.
    if (outcome == Srp::ServerExchange::Outcome::WrongProof) {
        if (m_limiter.recordFailure(origin.address, now())) {
            const auto &l = m_limiter.limits();
            emit log(QStringLiteral("tunnel: %1 failed handshakes from %2; refusing it for %3 s")
                         .arg(l.maxFailures)
                         .arg(origin.address)
                         .arg(l.blockMs / 1000));
        }
    } else {
        m_limiter.checkPassed();
    }
    if (handshake && handshake->isIn(TunnelHandshake::Stage::Checking))
        handshake->checked(outcome);
    checkWaiting();
}

void TunnelServer::handshakeSucceeded(TunnelHandshake *h)
{
    m_handshakes.removeAll(h);
    const QString clientId = h->m_clientId;
    QTcpSocket *carrier = h->m_socket;
    if (h->m_grant.lanes > 1) {
        // The relay's records pass the striper, which spreads them over the lanes.
        auto *striper = new LaneStriper(h->m_pair->outer, h->m_grant.lanes, h->m_socket, this);
        striper->setJoinTimeout(m_settings.laneJoinTimeoutMs);
        carrier = h->m_pair->inner;
        const QByteArray id = h->m_grant.tunnel;
        m_laneSets.insert(id, {striper, h->m_grant.key});
        connect(striper, &LaneStriper::failed, this, [this, peer = h->peer()](const QString &why) {
            emit log(QStringLiteral("tunnel: closed a tunnel from %1: %2").arg(peer, why));
        });
        // A lane may still be on its way when the tunnel ends: its id is kept a while, so that
        // the lane is closed as late, not taken for a stranger's.
        connect(striper, &LaneStriper::finished, this, [this, id] {
            QTimer::singleShot(m_settings.laneJoinTimeoutMs, this, [this, id] {
                const auto set = m_laneSets.constFind(id);
                if (set != m_laneSets.cend() && !set->striper)
                    m_laneSets.erase(set);
            });
        });
        connect(striper, &LaneStriper::allJoined, this,
            [this, peer = h->peer(), lanes = h->m_grant.lanes] {
                emit log(QStringLiteral("tunnel: the tunnel from %1 runs over %2 connections")
                             .arg(peer)
                             .arg(lanes));
            });
    }
    auto *relay
        = new Relay(h->m_target, carrier, std::move(h->m_channel), Relay::kDefaultHighWater, this);
    m_relays.append(relay);
    noteOpened(clientId);
    connect(relay, &Relay::tampered, this, [this, peer = h->peer()] {
        emit log(QStringLiteral("tunnel: closed a tunnel from %1: a record did not authenticate")
                     .arg(peer));
    });
    connect(relay, &Relay::cutShort, this, [this, peer = h->peer()] {
        emit log(QStringLiteral("tunnel: the tunnel from %1 broke off before its end; the shared "
                                "service was told the connection was reset")
                     .arg(peer));
    });
    connect(relay, &Relay::finished, this, [this, relay, clientId] {
        if (m_relays.removeAll(relay) > 0)
            noteClosed(clientId);
    });
}

Handshake::LaneGrant TunnelServer::grantLanes(TunnelHandshake *h)
{
    // Each further lane is a connection of its own, and the striper holds a loopback pair:
    // as many as the budget leaves room for, or one. Without end records a stream ends by a
    // half-close, which the lanes cannot carry.
    int lanes = h->m_endRecords ? h->m_lanesOffered : 1;
    if (m_socketBudget >= 0)
        lanes = std::min(lanes, (m_socketBudget - m_sockets) / 2);
    if (lanes < 2)
        return {};
    QString error;
    h->m_pair = LoopbackPair::make(h, &error);
    if (!h->m_pair) {
        emit log(
            QStringLiteral("tunnel: a tunnel from %1 gets one lane: %2").arg(h->peer(), error));
        return {};
    }
    holdSockets(h->m_pair->outer);
    return Handshake::newLaneGrant(lanes);
}

void TunnelServer::laneArrived(TunnelHandshake *h, const Handshake::Join &join)
{
    m_handshakes.removeAll(h);
    const auto set = m_laneSets.constFind(join.tunnel);
    if (set == m_laneSets.cend()
        || !ConstantTime::equals(
            join.token, Handshake::laneToken(set->key, join.tunnel, join.lane))) {
        emit log(QStringLiteral("tunnel: closed a connection from %1: it joins no tunnel open here")
                     .arg(h->peer()));
        return h->discard();
    }
    // A short tunnel often ends before all its lanes are through the relay; the client's
    // side of it has ended or is ending too.
    if (!set->striper || !set->striper->waitsForLanes())
        return h->discard();
    QTcpSocket *lane = h->takeLane();
    if (!set->striper->join(join.lane, lane)) {
        emit log(QStringLiteral("tunnel: closed a connection from %1: its tunnel takes no lane %2 "
                                "now")
                     .arg(h->peer())
                     .arg(join.lane));
        lane->abort();
        lane->deleteLater();
    }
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
