/*
 * Carries STUN transactions to a relay over one TCP socket. Pending requests are keyed by
 * transaction id, and each leaves the table by an answer, a timeout, a connection failure or
 * detach(). Incoming bytes go from onReadyRead() to handle(), one whole message at a time, and
 * handle() either finishes the request or resends it signed under a new id. The realm, nonce and
 * key learned from one error answer are shared by all later sends. Once detached, by detach() or
 * by fail(), the session neither reads nor writes.
 */
#include "turn/turn_session.h"

#include <QDateTime>
#include <QTimer>

namespace {
// Counted per request: with 3, a request goes out at most four times, the first send included.
constexpr int kMaxAuthRetries = 3;
// Bytes the session lets the socket hold: a few whole messages.
constexpr qint64 kReadBuffer = 4 * Stun::kMaxMessageBytes;

// The relay's own words, bounded and free of control characters.
QString shownReason(const QString &reason)
{
    QString out;
    for (const QChar c : reason.left(120))
        out += c.isPrint() ? c : QChar(u'?');
    return out;
}
} // namespace

TurnCredentials TurnCredentials::forSharedSecret(
    const QByteArray &secret, const QString &id, qint64 validSeconds)
{
    TurnCredentials c;
    // The expiry is in Unix seconds: at time 1000 with validSeconds 3600 and id "a", the name is
    // "4600:a". The password is derived from this exact string, so the name must be complete
    // first.
    c.username
        = QStringLiteral("%1:%2").arg(QDateTime::currentSecsSinceEpoch() + validSeconds).arg(id);
    c.password = Stun::sharedSecretPassword(secret, c.username);
    return c;
}

TurnSession::TurnSession(QTcpSocket *socket, TurnCredentials credentials, QObject *parent)
    : QObject(parent)
    , m_socket(socket)
    , m_credentials(std::move(credentials))
{
    // The limit must stay above the largest message, because onReadyRead() waits until a whole one
    // is buffered.
    socket->setReadBufferSize(kReadBuffer);
    connect(socket, &QTcpSocket::readyRead, this, &TurnSession::onReadyRead);
    connect(socket, &QTcpSocket::disconnected, this,
        [this] { fail(QStringLiteral("the relay closed the connection")); });
    connect(socket, &QTcpSocket::errorOccurred, this, [this] {
        if (m_socket)
            fail(m_socket->errorString());
    });
}

void TurnSession::seedFrom(const TurnSession &other)
{
    // The key is copied, not derived again, so both sessions must use the same username and
    // password.
    m_realm = other.m_realm;
    m_nonce = other.m_nonce;
    m_key = other.m_key;
}

void TurnSession::request(Stun::Message message, Done done)
{
    // The id is copied out before the message is moved into the table.
    const QByteArray tid = message.transactionId;
    Pending p;
    p.message = std::move(message);
    p.done = std::move(done);
    m_pending.insert(tid, std::move(p));
    transmit(tid);
}

void TurnSession::send(const Stun::Message &message)
{
    if (m_detached || !m_socket)
        return;
    Stun::Message m = message;
    // An empty key means that no realm and nonce are known yet, so the message goes out without
    // credentials.
    if (!m_key.isEmpty()) {
        m.add(Stun::Username, m_credentials.username.toUtf8());
        m.add(Stun::Realm, m_realm.toUtf8());
        m.add(Stun::Nonce, m_nonce);
    }
    m_socket->write(m.encode(m_key, true));
}

void TurnSession::transmit(const QByteArray &tid)
{
    auto it = m_pending.find(tid);
    if (it == m_pending.end() || !m_socket)
        return;
    // Recorded per send, since another request's error answer may change the session's key and
    // nonce before this one is answered. handle() compares against these values.
    it->sentSigned = !m_key.isEmpty();
    it->sentNonce = m_nonce;
    send(it->message);
    QTimer::singleShot(kTimeoutMs, this, [this, tid] {
        // An id already answered or resent is gone from the table, so take() yields an empty
        // Pending and the timer does nothing. A resend has a new id and its own full timeout.
        const auto pending = m_pending.take(tid);
        if (pending.done)
            pending.done(std::nullopt, QStringLiteral("the relay did not answer in time"));
    });
}

void TurnSession::detach()
{
    m_detached = true;
    // The callbacks are dropped without being called, unlike in fail().
    m_pending.clear();
    if (m_socket) {
        disconnect(m_socket, nullptr, this, nullptr);
        // Zero lifts the limit, leaving the socket's next user with Qt's default.
        m_socket->setReadBufferSize(0);
    }
}

void TurnSession::onReadyRead()
{
    while (!m_detached && m_socket && m_socket->bytesAvailable() > 0) {
        // Peeking leaves an incomplete message in the socket until more bytes arrive. The loop
        // tests m_detached again after each message because a callback may detach.
        const QByteArray head = m_socket->peek(Stun::kHeaderBytes);
        const qsizetype size = Stun::messageSize(head);
        if (size < 0)
            return fail(QStringLiteral("the relay sent something that is not STUN"));
        if (size == 0 || m_socket->bytesAvailable() < size)
            return;
        handle(m_socket->read(size));
    }
}

void TurnSession::handle(QByteArrayView raw)
{
    const Stun::Decoded d = Stun::decode(raw);
    if (!d.message)
        return fail(QStringLiteral("the relay sent a malformed message: %1").arg(d.error));
    const Stun::Message &m = *d.message;
    if (m.cls == Stun::Class::Indication) {
        // One we cannot understand fully is dropped, as the RFC asks.
        if (d.unknownRequired.isEmpty())
            emit indication(m);
        return;
    }
    if (m.cls == Stun::Class::Request)
        return; // a relay asks nothing of its clients
    auto it = m_pending.find(m.transactionId);
    if (it == m_pending.end())
        return; // late, or not ours
    // Taken out of the table before any callback runs, so a callback can start new requests
    // without disturbing this entry.
    Pending p = std::move(*it);
    m_pending.erase(it);
    const auto finish = [&p](const std::optional<Stun::Message> &r, const QString &why) {
        if (p.done)
            p.done(r, why);
    };
    if (!d.unknownRequired.isEmpty())
        return finish(std::nullopt,
            QStringLiteral("the relay's answer holds an attribute 0x%1 we do not understand")
                .arg(d.unknownRequired.constFirst(), 4, 16, QLatin1Char('0')));
    if (m.cls == Stun::Class::Error) {
        const auto error = m.error();
        const int code = error ? error->first : 0;
        const auto realm = m.value(Stun::Realm);
        const auto nonce = m.value(Stun::Nonce);
        // Without a usable realm and nonce, or once the retries are spent, the error goes to the
        // caller as it stands.
        const bool canRetry = realm && nonce && !nonce->isEmpty() && nonce->size() <= 763
            && realm->size() <= 763 && p.authRetries < kMaxAuthRetries;
        // 401 to an unsigned request (or one signed with another connection's nonce): sign it
        // with the realm and nonce named. 438: the nonce went stale. A 401 to a request signed
        // with the nonce given means the credentials are wrong.
        if (canRetry
            && ((code == 401 && (!p.sentSigned || *nonce != p.sentNonce)) || code == 438)) {
            m_realm = QString::fromUtf8(*realm);
            m_nonce = *nonce;
            // The key depends on the realm, so it is derived again whenever the relay names one.
            m_key = Stun::longTermKey(m_credentials.username, m_realm, m_credentials.password);
            Stun::Message again = p.message;
            // A fresh message is built only for its new transaction id; the attributes remain
            // those of the stored, unsigned message.
            again.transactionId = Stun::Message::request(again.method).transactionId;
            const QByteArray tid = again.transactionId;
            Pending next;
            next.message = std::move(again);
            next.done = std::move(p.done);
            next.authRetries = p.authRetries + 1;
            m_pending.insert(tid, std::move(next));
            return transmit(tid);
        }
        if (error)
            return finish(m, QStringLiteral("%1 %2").arg(code).arg(shownReason(error->second)));
        return finish(m, QStringLiteral("an error without a code"));
    }
    // A success to a signed request must be signed with the same key.
    if (p.sentSigned && !Stun::integrityMatches(raw, d, m_key))
        return finish(std::nullopt,
            QStringLiteral("the relay's answer does not carry our credentials' signature"));
    finish(m, QString());
}

void TurnSession::fail(const QString &why)
{
    if (m_detached)
        return;
    // Set before the callbacks, so a nested fail() returns at once and broken() is emitted only
    // once.
    m_detached = true;
    // The table is emptied first, as a callback may call request() and change it during the loop.
    const auto pending = std::exchange(m_pending, {});
    for (const Pending &p : pending) {
        if (p.done)
            p.done(std::nullopt, why);
    }
    emit broken(why);
}
