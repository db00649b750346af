#pragma once

#include "handshake.h"

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QTimer>
#include <algorithm>
#include <functional>
#include <memory>

class QTcpSocket;
struct SecureChannel;
namespace Srp {
class ClientExchange;
}

// Lets the proofs of the tunnels that share it go out one at a time, each once the one before
// has been answered with the host's own proof. An end that cannot prove itself can test one
// guess of the code with the one proof it gets, however many tunnels open at once.
// Handshakes raced on several paths for one tunnel share a race: once one of them has had its
// turn, the others never get one, so the tunnel costs one proof whichever path wins.
class ProofTurns : public QObject
{
public:
    // True when `waiter` may send its proof now and holds the turn. Else it waits: `turn` is
    // called with true when the turn is its own, or with false once no proof goes any more.
    // A waiter of a race (non-zero) whose proof went already waits until it is closed.
    bool take(QObject *waiter, std::function<void(bool)> turn, quint64 race = 0);
    // A waiter that no longer waits.
    void leave(QObject *waiter);
    // The race is over: its id is forgotten.
    void endRace(quint64 race);
    // The proof out was answered with the host's proof: the next waiter's turn.
    void answered();
    // It was not: no further proof goes, and the waiters are told.
    void shut();
    [[nodiscard]] bool isShut() const { return m_shut; }

private:
    bool m_busy = false;
    bool m_shut = false;
    struct Waiter
    {
        QPointer<QObject> object;
        std::function<void(bool)> turn;
        quint64 race = 0;
    };
    QList<Waiter> m_waiting;
    QSet<quint64> m_spentRaces; // races whose one proof has gone
};

// The client's side of one tunnel's handshake on a socket that connects to the host. It proves
// the pairing code without sending it and opens the tunnel only once the host has proved that
// it holds the same code.
class TunnelClient : public QObject
{
    Q_OBJECT

public:
    struct Credentials
    {
        QString account;
        QString pairingCode;
        QString clientId;
    };

    // Starts once `socket` is connected (at once when it already is); does not own it. With
    // `turns`, its proof waits for its turn among the others that share them.
    TunnelClient(QTcpSocket *socket, Credentials credentials, QObject *parent = nullptr,
        ProofTurns *turns = nullptr);
    ~TunnelClient() override;

    // After ready(): the channel the socket's records continue in.
    [[nodiscard]] std::unique_ptr<SecureChannel> takeChannel();
    // Asks for up to `lanes` connections for the tunnel (before the proof goes); after ready(),
    // what the host granted: one lane, this socket, unless it gave more.
    void offerLanes(int lanes) { m_lanesOffered = std::clamp(lanes, 1, Handshake::kMaxLanes); }
    [[nodiscard]] const Handshake::LaneGrant &laneGrant() const { return m_grant; }

    // The proof is out and the other end has not proved itself: whatever ends the handshake
    // now, that end may have tested a guess of the code with it. Stays true when it ended so.
    [[nodiscard]] bool proofUnanswered() const { return m_proofSent && !m_hostProven; }

    // One of the handshakes raced for one tunnel (see ProofTurns); before its challenge comes.
    void setRace(quint64 race) { m_race = race; }
    [[nodiscard]] bool proofSent() const { return m_proofSent; }

    // Waiting for the host's answer to the proof: the host may hold it back while too many
    // wrong codes are being tried.
    static constexpr int kAnswerTimeoutMs = 75000;
    // Waiting for the proof's turn: less than the host gives a handshake from its start to
    // the proof, so that this end gives up first.
    static constexpr int kTurnTimeoutMs = Handshake::kTimeoutMs - 1000;

signals:
    // The tunnel is open: from here the socket carries the channel's records.
    void ready();
    // The host refused, with its code and message (unchecked text from the network).
    void refused(int code, const QString &message);
    // The other end did not prove it knows the pairing code: not the host, or someone between.
    void hostUnproven();
    // Anything else that ended the handshake.
    void failed(const QString &why);

private:
    enum class Stage { Connecting, Challenge, Turn, Answer, Reply, Done };
    void begin();
    void onReadyRead();
    void sendProof();
    void finish();

    QPointer<QTcpSocket> m_socket;
    Credentials m_credentials;
    Stage m_stage = Stage::Connecting;
    QTimer m_timer;
    QElapsedTimer m_sinceHello;
    QPointer<ProofTurns> m_turns;
    QByteArray m_proofBytes; // ready while it waits for its turn
    quint64 m_race = 0;
    int m_lanesOffered = 1;
    Handshake::LaneGrant m_grant;
    bool m_proofSent = false;
    bool m_hostProven = false;
    std::unique_ptr<Srp::ClientExchange> m_exchange;
    std::unique_ptr<SecureChannel> m_channel;
};
