#pragma once

#include "turn/stun_message.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QTcpSocket>
#include <functional>

// Credentials for a TURN relay: long-term ones, or a name and password made from the relay's
// shared secret (see forSharedSecret).
struct TurnCredentials
{
    QString username;
    QString password;

    // coturn's use-auth-secret: the name is "<expiry>:<id>", the password derived from it.
    [[nodiscard]] static TurnCredentials forSharedSecret(
        const QByteArray &secret, const QString &id, qint64 validSeconds = 24 * 3600);
};

// STUN transactions over one TCP connection to a relay: requests are signed once the relay has
// named its realm and nonce (401), and resent with a fresh nonce when it goes stale (438).
// Messages are read one at a time, so that after detach() whatever followed the last of them
// is still unread in the socket.
class TurnSession : public QObject
{
    Q_OBJECT

public:
    static constexpr int kTimeoutMs = 10000;

    // A success, or an error response; none when the transaction failed (the reason given).
    using Done
        = std::function<void(const std::optional<Stun::Message> &response, const QString &why)>;

    // Does not own `socket`; it should be connected or connecting.
    TurnSession(QTcpSocket *socket, TurnCredentials credentials, QObject *parent = nullptr);

    // Starts from another session's realm and nonce, saving a round trip.
    void seedFrom(const TurnSession &other);
    void request(Stun::Message message, Done done);
    // Sends one indication or request with no answer awaited (signed when it can be).
    void send(const Stun::Message &message);
    // Reads nothing more from the socket, and forgets the transactions under way.
    void detach();
    // Ends every transaction under way with `why`, then broken().
    void abandon(const QString &why) { fail(why); }
    [[nodiscard]] QTcpSocket *socket() const { return m_socket; }

signals:
    void indication(const Stun::Message &message);
    // The connection is unusable: closed, or the relay sent what is not STUN.
    void broken(const QString &why);

private:
    struct Pending
    {
        Stun::Message message;
        Done done;
        int authRetries = 0;
        bool sentSigned = false;
        QByteArray sentNonce;
    };
    void transmit(const QByteArray &tid);
    void onReadyRead();
    void handle(QByteArrayView raw);
    void fail(const QString &why);

    QPointer<QTcpSocket> m_socket;
    TurnCredentials m_credentials;
    QString m_realm;
    QByteArray m_nonce;
    QByteArray m_key;
    QHash<QByteArray, Pending> m_pending;
    bool m_detached = false;
};
