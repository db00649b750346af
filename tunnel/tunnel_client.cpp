/*
 * Drives the client's half of the tunnel handshake through its stages: hello out, challenge in,
 * proof out, the host's proof in, then one sealed reply. onReadyRead() moves the stages on, a
 * single timer is restarted for each wait, and every ending passes through finish() before its
 * signal goes out. Clients that share a ProofTurns also queue between challenge and proof: a host
 * that proves itself passes the turn on, and one that does not stops those still waiting.
 */
#include "tunnel_client.h"

#include "secure_channel.h"
#include "srp_exchange.h"

#include <QTcpSocket>

namespace {
// The host connects to its shared service before it answers; it gives that as long.
constexpr int kReplyTimeoutMs = 2 * Handshake::kTimeoutMs;
} // namespace

// False has two meanings: queued, or turned down because no proof goes any more or the race has
// had its turn. When turned down, `turn` is not kept and never called, so the caller has to check
// isShut() itself.
bool ProofTurns::take(QObject *waiter, std::function<void(bool)> turn, quint64 race)
{
    if (m_shut || (race && m_spentRaces.contains(race)))
        return false;
    if (!m_busy) {
        m_busy = true;
        if (race)
            m_spentRaces.insert(race);
        return true;
    }
    m_waiting.append({waiter, std::move(turn), race});
    return false;
}

void ProofTurns::leave(QObject *waiter)
{
    // Drops queue entries only. A turn already held is given up through answered() or shut().
    m_waiting.removeIf([waiter](const Waiter &w) { return w.object == waiter; });
}

void ProofTurns::endRace(quint64 race)
{
    // The id must not be 0, which marks the waiters outside any race and would drop them all.
    m_spentRaces.remove(race);
    m_waiting.removeIf([race](const Waiter &w) { return w.race == race; });
}

void ProofTurns::answered()
{
    m_busy = false;
    while (!m_shut && !m_waiting.isEmpty()) {
        // Taken out of the list before the call, since the callback may change the list. With
        // nobody left, m_busy stays false and the next take() can succeed at once.
        const Waiter next = m_waiting.takeFirst();
        // A race whose proof went gives no second one; its waiters wait to be closed.
        if (!next.object || (next.race && m_spentRaces.contains(next.race)))
            continue;
        m_busy = true;
        if (next.race)
            m_spentRaces.insert(next.race);
        next.turn(true);
        return;
    }
}

void ProofTurns::shut()
{
    m_shut = true;
    m_busy = false;
    // A callback can end its client, whose finish() calls leave(), so the loop walks a list of its
    // own. The check on the object skips waiters that an earlier callback destroyed.
    const auto waiting = std::exchange(m_waiting, {});
    for (const Waiter &w : waiting) {
        if (w.object)
            w.turn(false);
    }
}

TunnelClient::TunnelClient(
    QTcpSocket *socket, Credentials credentials, QObject *parent, ProofTurns *turns)
    : QObject(parent)
    , m_socket(socket)
    , m_credentials(std::move(credentials))
    , m_turns(turns)
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        // Read before finish(), which sets the stage to Done.
        const bool waitedForTurn = m_stage == Stage::Turn;
        finish();
        emit failed(waitedForTurn
                ? QStringLiteral("another tunnel's handshake took too long; this one gave up "
                                 "before sending its proof")
                : QStringLiteral("the host did not answer the handshake in time"));
    });
    connect(socket, &QTcpSocket::readyRead, this, &TunnelClient::onReadyRead);
    if (socket->state() == QAbstractSocket::ConnectedState)
        begin();
    else
        connect(socket, &QTcpSocket::connected, this, &TunnelClient::begin);
}

TunnelClient::~TunnelClient()
{
    finish();
}

std::unique_ptr<SecureChannel> TunnelClient::takeChannel()
{
    return std::move(m_channel);
}

void TunnelClient::begin()
{
    if (m_stage != Stage::Connecting)
        return;
    m_stage = Stage::Challenge;
    m_socket->write(Handshake::encodeHello());
    m_sinceHello.start();
    m_timer.start(Handshake::kTimeoutMs);
}

void TunnelClient::finish()
{
    // The stage is still the old one here: a waiting client leaves the queue, and one whose proof
    // is unanswered shuts the turns for all who share them. Once the stage is Done, a second call,
    // such as the destructor's, leaves the turns alone.
    if (m_turns) {
        if (m_stage == Stage::Turn)
            m_turns->leave(this);
        else if (m_proofSent && !m_hostProven && m_stage != Stage::Done)
            m_turns->shut(); // an end that did not prove itself tests no further guess
    }
    m_stage = Stage::Done;
    m_timer.stop();
    if (m_socket)
        disconnect(m_socket, nullptr, this, nullptr);
}

void TunnelClient::sendProof()
{
    m_socket->write(m_proofBytes);
    m_proofBytes.clear();
    m_proofSent = true;
    m_stage = Stage::Answer;
    m_timer.start(kAnswerTimeoutMs);
}

void TunnelClient::onReadyRead()
{
    if (!m_socket)
        return;
    if (m_stage == Stage::Challenge || m_stage == Stage::Answer) {
        if (!m_socket->canReadLine()) {
            if (m_socket->bytesAvailable() >= Handshake::kMaxLineBytes) {
                finish();
                emit failed(QStringLiteral("the host sent an oversized handshake line"));
            }
            return;
        }
        const QByteArray line = m_socket->readLine(Handshake::kMaxLineBytes + 1).chopped(1);
        // A refusal comes in the clear in place of either message.
        if (const auto reply = Handshake::parseReply(line); reply.value) {
            finish();
            emit refused(reply.value->code, reply.value->message);
            return;
        }
        if (m_stage == Stage::Challenge) {
            const auto challenge = Handshake::parseChallenge(line);
            QString why = challenge.error;
            m_exchange = std::make_unique<Srp::ClientExchange>();
            if (!challenge.value
                || !m_exchange->respond(m_credentials.account, m_credentials.pairingCode,
                    challenge.value->salt, challenge.value->serverPublic, &why)) {
                finish();
                emit failed(QStringLiteral("the host's handshake is unusable: %1").arg(why));
                return;
            }
            const Srp::Keys keys = m_exchange->keys();
            m_channel = std::make_unique<SecureChannel>(keys.clientToServer, keys.serverToClient);
            // The request rides along, sealed: only an end that knows the code can read it.
            m_proofBytes = Handshake::encodeProof({m_exchange->publicValue(), m_exchange->proof()})
                + m_channel->sealer.seal(
                    Handshake::encodeOpen({m_credentials.clientId, true, m_lanesOffered}));
            const auto notSent = [this] {
                finish();
                emit failed(QStringLiteral("the proof was not sent: the other end of another "
                                           "tunnel could not prove that it knows the pairing "
                                           "code"));
            };
            if (!m_turns)
                return sendProof();
            // take() would return false here without keeping the callback, and this client would
            // then wait for a turn until its timer ran out.
            if (m_turns->isShut())
                return notSent();
            if (m_turns->take(
                    this,
                    [this, notSent](bool go) {
                        if (m_stage != Stage::Turn)
                            return;
                        if (go)
                            return sendProof();
                        notSent();
                    },
                    m_race))
                return sendProof();
            m_stage = Stage::Turn;
            // Counted from the hello, not from the challenge: if the challenge took 3000 ms, 3000
            // ms less remain, and a wait already used up times out at once.
            m_timer.start(std::max<qint64>(0, kTurnTimeoutMs - m_sinceHello.elapsed()));
            return;
        }
        const auto answer = Handshake::parseAnswer(line);
        if (!answer.value) {
            finish();
            emit failed(QStringLiteral("the host's handshake is unusable: %1").arg(answer.error));
            return;
        }
        if (!m_exchange->serverProofMatches(answer.value->serverProof)) {
            // finish() shuts the turns because m_hostProven is still false. The channel is dropped
            // so that takeChannel() has nothing to give.
            finish();
            m_channel.reset();
            emit hostUnproven();
            return;
        }
        m_exchange.reset();
        // Set before any later finish(), which then leaves the turns alone even if the reply turns
        // out bad.
        m_hostProven = true;
        if (m_turns)
            m_turns->answered();
        m_stage = Stage::Reply;
        m_timer.start(kReplyTimeoutMs);
    }
    // The answer's branch falls through to here because the reply may have arrived with it, and
    // readyRead does not come again for bytes already buffered.
    if (m_stage != Stage::Reply)
        return;
    bool bad = false;
    const auto record = m_channel->opener.takeRecord(m_socket, Handshake::kMaxLineBytes, &bad);
    if (bad) {
        finish();
        emit failed(QStringLiteral("the host's reply did not authenticate"));
        return;
    }
    if (!record)
        return;
    const auto reply = Handshake::parseReply(record->endsWith('\n') ? record->chopped(1) : *record);
    // Disconnects from the socket before the outcome is reported, so later bytes stay there for
    // whoever takes the channel.
    finish();
    if (!reply.value) {
        emit failed(QStringLiteral("the host sent a malformed reply: %1").arg(reply.error));
        return;
    }
    if (reply.value->code != Handshake::kSuccess) {
        emit refused(reply.value->code, reply.value->message);
        return;
    }
    if (reply.value->endRecords)
        m_channel->agreeOnEndRecords();
    // More lanes than were asked for are not taken, nor lanes without end records.
    if (reply.value->grant.lanes <= m_lanesOffered && reply.value->endRecords)
        m_grant = reply.value->grant;
    emit ready();
}
