#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <optional>

// STUN messages (RFC 8489) with the attributes TURN over TCP needs (RFC 8656, RFC 6062).
// Decoding takes every byte as hostile: lengths are bounded and checked before use.
namespace Stun {

inline constexpr quint32 kMagicCookie = 0x2112A442;
inline constexpr qsizetype kHeaderBytes = 20;
inline constexpr qsizetype kTransactionIdBytes = 12;
// Nothing a relay sends us on the control connection comes near this.
inline constexpr qsizetype kMaxMessageBytes = 4096;

enum Method : quint16 {
    Binding = 0x001,
    Allocate = 0x003,
    Refresh = 0x004,
    CreatePermission = 0x008,
    Connect = 0x00A,
    ConnectionBind = 0x00B,
    ConnectionAttempt = 0x00C,
};

enum class Class : quint8 { Request = 0, Indication = 1, Success = 2, Error = 3 };

enum Attribute : quint16 {
    MappedAddress = 0x0001,
    Username = 0x0006,
    MessageIntegrity = 0x0008,
    ErrorCode = 0x0009,
    UnknownAttributes = 0x000A,
    Lifetime = 0x000D,
    XorPeerAddress = 0x0012,
    Realm = 0x0014,
    Nonce = 0x0015,
    XorRelayedAddress = 0x0016,
    RequestedTransport = 0x0019,
    XorMappedAddress = 0x0020,
    ConnectionId = 0x002A,
    Software = 0x8022,
    Fingerprint = 0x8028,
};

inline constexpr quint8 kTransportTcp = 6;

struct Endpoint
{
    QHostAddress address;
    quint16 port = 0;
    [[nodiscard]] QString toString() const;
    bool operator==(const Endpoint &) const = default;
};

struct Message
{
    quint16 method = Binding;
    Class cls = Class::Request;
    QByteArray transactionId; // kTransactionIdBytes
    QList<QPair<quint16, QByteArray>> attributes; // in order, without integrity and fingerprint

    [[nodiscard]] static Message request(quint16 method);

    void add(quint16 type, const QByteArray &value) { attributes.append({type, value}); }
    void addU32(quint16 type, quint32 value);
    void addAddress(quint16 type, const Endpoint &endpoint); // XOR-ed with the cookie and id
    [[nodiscard]] std::optional<QByteArray> value(quint16 type) const;
    [[nodiscard]] std::optional<quint32> u32(quint16 type) const;
    [[nodiscard]] std::optional<Endpoint> address(quint16 type) const;
    // The code (300..699) and its reason phrase; none when absent or malformed.
    [[nodiscard]] std::optional<QPair<int, QString>> error() const;

    // With a key, MESSAGE-INTEGRITY (HMAC-SHA1) follows the attributes; FINGERPRINT last.
    [[nodiscard]] QByteArray encode(
        const QByteArray &integrityKey = {}, bool fingerprint = false) const;
};

struct Decoded
{
    std::optional<Message> message;
    QString error;
    // Where MESSAGE-INTEGRITY and FINGERPRINT began in the raw bytes, -1 when absent.
    qsizetype integrityAt = -1;
    qsizetype fingerprintAt = -1;
    // Comprehension-required attributes we do not know (0x0000-0x7FFF), for a 420 answer.
    QList<quint16> unknownRequired;
};

// How many bytes the message starting `bytes` takes: 0 while the header is incomplete, -1 when
// it cannot be a STUN message (zero top bits, bad cookie, length not a multiple of 4 or past
// kMaxMessageBytes).
[[nodiscard]] qsizetype messageSize(QByteArrayView bytes);

// Exactly one whole message. A FINGERPRINT present must be right.
[[nodiscard]] Decoded decode(QByteArrayView bytes);
// MESSAGE-INTEGRITY of a decoded `bytes` checks out under `key`.
[[nodiscard]] bool integrityMatches(
    QByteArrayView bytes, const Decoded &decoded, const QByteArray &key);

// The long-term credential key: MD5(username ":" realm ":" password).
[[nodiscard]] QByteArray longTermKey(
    const QString &username, const QString &realm, const QString &password);
// A relay's shared secret (TURN REST credentials): the password for `username`.
[[nodiscard]] QString sharedSecretPassword(const QByteArray &secret, const QString &username);

[[nodiscard]] quint32 crc32(QByteArrayView bytes);

} // namespace Stun
