/*
 * Builds STUN messages as bytes and takes them apart again. encode() writes header and attributes,
 * then the optional HMAC and CRC, each computed over a copy whose length field already counts the
 * attribute about to be added. decode() walks the same layout and checks the CRC, but has no key:
 * it records where the HMAC began, and integrityMatches() checks that against the same bytes.
 * messageSize() tells a stream reader how much to collect before calling decode().
 */
#include "turn/stun_message.h"

#include <QRandomGenerator>
#include <QtEndian>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

namespace Stun {
namespace {

constexpr quint32 kFingerprintXor = 0x5354554E;
constexpr qsizetype kIntegrityBytes = 20;
// error() takes an ERROR-CODE with a longer reason phrase as malformed.
constexpr qsizetype kMaxReasonBytes = 763;

// Comprehension-required attributes whose meaning we know, whether or not we use them.
constexpr std::array<quint16, 24> kKnownRequired = {0x0001, 0x0006, 0x0008, 0x0009, 0x000A, 0x000C,
    0x000D, 0x0010, 0x0012, 0x0013, 0x0014, 0x0015, 0x0016, 0x0017, 0x0018, 0x0019, 0x001A, 0x001C,
    0x001D, 0x001E, 0x0020, 0x0022, 0x002A, 0x0027};

// The two class bits sit between the method bits: method bits 0-3 stay, 4-6 move up by one and
// 7-11 by two, leaving bits 4 and 8 for the class. Allocate (0x003) with Success (2) gives 0x0103.
// decode() undoes the same shifts.
quint16 messageType(quint16 method, Class cls)
{
    const auto c = quint16(cls);
    return quint16((method & 0x000F) | ((method & 0x0070) << 1) | ((method & 0x0F80) << 2)
        | ((c & 1) << 4) | ((c & 2) << 7));
}

void appendU16(QByteArray &out, quint16 v)
{
    char b[2];
    qToBigEndian(v, b);
    out.append(b, 2);
}

void appendU32(QByteArray &out, quint32 v)
{
    char b[4];
    qToBigEndian(v, b);
    out.append(b, 4);
}

// The length field holds the size before padding: a 5-byte value is written with length 5 and
// three zero bytes after it. Padding by the size of `out` works because the header before the
// attributes is 20 bytes, a multiple of 4.
void appendAttribute(QByteArray &out, quint16 type, QByteArrayView value)
{
    appendU16(out, type);
    appendU16(out, quint16(value.size()));
    out.append(value.data(), value.size());
    while (out.size() % 4 != 0)
        out.append('\0');
}

// No bounds check here or in u32At(): callers must already know the bytes are there.
quint16 u16At(QByteArrayView b, qsizetype at)
{
    return qFromBigEndian<quint16>(b.data() + at);
}

quint32 u32At(QByteArrayView b, qsizetype at)
{
    return qFromBigEndian<quint32>(b.data() + at);
}

// The header's length field set to `length`, with the bytes up to `end` after it.
QByteArray withLength(QByteArrayView bytes, qsizetype end, qsizetype length)
{
    // A copy, so the message being built or checked keeps its own length field.
    QByteArray out(bytes.first(end).toByteArray());
    qToBigEndian(quint16(length), out.data() + 2);
    return out;
}

QByteArray hmacSha1(const QByteArray &key, QByteArrayView data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int outLength = 0;
    if (!HMAC(EVP_sha1(), key.constData(), int(key.size()),
            reinterpret_cast<const unsigned char *>(data.data()), size_t(data.size()), out,
            &outLength))
        return {};
    return QByteArray(reinterpret_cast<const char *>(out), int(outLength));
}

// Empty when OpenSSL refuses the digest. encode() and integrityMatches() both treat an empty key
// as no key.
QByteArray md5(QByteArrayView data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int outLength = 0;
    if (!EVP_Digest(data.data(), size_t(data.size()), out, &outLength, EVP_md5(), nullptr))
        return {};
    return QByteArray(reinterpret_cast<const char *>(out), int(outLength));
}

// The mask an XOR address is taken with: the cookie, then the transaction ID.
QByteArray xorMask(const QByteArray &transactionId)
{
    QByteArray mask;
    appendU32(mask, kMagicCookie);
    return mask + transactionId;
}

} // namespace

QString Endpoint::toString() const
{
    if (address.protocol() == QAbstractSocket::IPv6Protocol)
        return QStringLiteral("[%1]:%2").arg(address.toString()).arg(port);
    return QStringLiteral("%1:%2").arg(address.toString()).arg(port);
}

Message Message::request(quint16 method)
{
    Message m;
    m.method = method;
    m.cls = Class::Request;
    // The ID is three 32-bit random words. It has to exist before addAddress() is called, because
    // addresses are masked with it; changing it afterwards would garble them.
    m.transactionId.resize(kTransactionIdBytes);
    QRandomGenerator::system()->fillRange(
        reinterpret_cast<quint32 *>(m.transactionId.data()), kTransactionIdBytes / 4);
    return m;
}

void Message::addU32(quint16 type, quint32 v)
{
    QByteArray value;
    appendU32(value, v);
    add(type, value);
}

void Message::addAddress(quint16 type, const Endpoint &endpoint)
{
    // The mask is 16 bytes, 4 of cookie and 12 of transaction ID. An IPv4 address uses only the
    // cookie part, an IPv6 address all of it.
    const QByteArray mask = xorMask(transactionId);
    QByteArray value;
    value.append('\0');
    QByteArray raw;
    if (endpoint.address.protocol() == QAbstractSocket::IPv6Protocol) {
        value.append('\x02');
        const Q_IPV6ADDR a = endpoint.address.toIPv6Address();
        raw = QByteArray(reinterpret_cast<const char *>(a.c), 16);
    } else {
        value.append('\x01');
        appendU32(raw, endpoint.address.toIPv4Address());
    }
    // The port is masked with the cookie's upper half: 3478 (0x0D96) ^ 0x2112 is sent as 0x2C84.
    appendU16(value, quint16(endpoint.port ^ (kMagicCookie >> 16)));
    for (qsizetype i = 0; i < raw.size(); ++i)
        raw[i] = char(raw[i] ^ mask[i]);
    add(type, value + raw);
}

std::optional<QByteArray> Message::value(quint16 type) const
{
    // The first attribute of a type wins; repeats stay in the list but are not seen here.
    for (const auto &a : attributes) {
        if (a.first == type)
            return a.second;
    }
    return std::nullopt;
}

std::optional<quint32> Message::u32(quint16 type) const
{
    const auto v = value(type);
    if (!v || v->size() != 4)
        return std::nullopt;
    return u32At(*v, 0);
}

std::optional<Endpoint> Message::address(quint16 type) const
{
    const auto v = value(type);
    // The ID's size matters because an IPv6 address reads the mask up to its sixteenth byte; a
    // shorter ID would send the loop past its end.
    if (!v || v->size() < 4 || transactionId.size() != kTransactionIdBytes)
        return std::nullopt;
    const quint8 family = quint8(v->at(1));
    // Family 1 is IPv4, 2 is IPv6. The whole value must then be exactly 8 or 20 bytes; another
    // family or size gives none.
    const qsizetype length = family == 1 ? 4 : family == 2 ? 16 : -1;
    if (length < 0 || v->size() != 4 + length)
        return std::nullopt;
    // Every type but MappedAddress is taken as masked, so this is only for attributes in the XOR
    // form.
    const bool xored = type != MappedAddress;
    const QByteArray mask = xorMask(transactionId);
    QByteArray raw = v->mid(4);
    if (xored) {
        for (qsizetype i = 0; i < raw.size(); ++i)
            raw[i] = char(raw[i] ^ mask[i]);
    }
    Endpoint e;
    e.port = u16At(*v, 2);
    if (xored)
        e.port ^= quint16(kMagicCookie >> 16);
    if (family == 1) {
        e.address = QHostAddress(u32At(raw, 0));
    } else {
        Q_IPV6ADDR a;
        std::copy(raw.cbegin(), raw.cend(), reinterpret_cast<char *>(a.c));
        e.address = QHostAddress(a);
    }
    return e;
}

std::optional<QPair<int, QString>> Message::error() const
{
    const auto v = value(ErrorCode);
    if (!v || v->size() < 4 || v->size() > 4 + kMaxReasonBytes)
        return std::nullopt;
    // The hundreds are in the low three bits of the third byte, the rest in the fourth: 4 and 20
    // make 420. The fourth byte is checked on its own below, or 3 and 150 would pass as 450.
    const int code = (v->at(2) & 0x07) * 100 + quint8(v->at(3));
    if (code < 300 || code > 699 || quint8(v->at(3)) > 99)
        return std::nullopt;
    return QPair<int, QString>(code, QString::fromUtf8(v->mid(4)));
}

QByteArray Message::encode(const QByteArray &integrityKey, bool fingerprint) const
{
    QByteArray out;
    appendU16(out, messageType(method, cls));
    // A placeholder; the real length is written once all attributes are in.
    appendU16(out, 0);
    appendU32(out, kMagicCookie);
    // Together with the padding below this always writes 12 bytes, cutting a longer ID and
    // zero-filling a shorter one, so the attributes start at byte 20.
    out.append(transactionId.left(kTransactionIdBytes));
    out.append(kTransactionIdBytes - std::min(transactionId.size(), kTransactionIdBytes), '\0');
    for (const auto &a : attributes)
        appendAttribute(out, a.first, a.second);
    if (!integrityKey.isEmpty()) {
        // The HMAC covers everything before its own attribute, yet the length field hashed with it
        // already counts that attribute. With 8 bytes of attributes, `end` is 28 and the hashed
        // length is 8 + 4 + 20 = 32. A FINGERPRINT is not counted, so it has to be added
        // afterwards.
        const qsizetype end = out.size();
        const QByteArray mac = hmacSha1(
            integrityKey, withLength(out, end, end - kHeaderBytes + 4 + kIntegrityBytes));
        appendAttribute(out, MessageIntegrity, mac);
    }
    if (fingerprint) {
        const qsizetype end = out.size();
        // The 8 is this attribute itself: 4 bytes of type and length, 4 of CRC. The CRC also
        // covers MESSAGE-INTEGRITY when there is one.
        const quint32 crc = crc32(withLength(out, end, end - kHeaderBytes + 8)) ^ kFingerprintXor;
        QByteArray v;
        appendU32(v, crc);
        appendAttribute(out, Fingerprint, v);
    }
    qToBigEndian(quint16(out.size() - kHeaderBytes), out.data() + 2);
    return out;
}

qsizetype messageSize(QByteArrayView bytes)
{
    // A single byte with a top bit set already rules out STUN, so a reader need not wait for the
    // other 19.
    if (bytes.size() < kHeaderBytes)
        return (bytes.size() >= 1 && (quint8(bytes[0]) & 0xC0) != 0) ? -1 : 0;
    const quint16 length = u16At(bytes, 2);
    // With the 20-byte header included in the limit, the largest length accepted is 4076.
    if ((quint8(bytes[0]) & 0xC0) != 0 || u32At(bytes, 4) != kMagicCookie || length % 4 != 0
        || kHeaderBytes + length > kMaxMessageBytes)
        return -1;
    return kHeaderBytes + length;
}

Decoded decode(QByteArrayView bytes)
{
    // `message` is filled only at the very end, so every early return leaves it empty. The offsets
    // may be set by then, so test `message` before using them.
    Decoded d;
    const qsizetype size = messageSize(bytes);
    if (size <= 0) {
        d.error = size == 0 ? QStringLiteral("shorter than a STUN header")
                            : QStringLiteral("not a STUN message");
        return d;
    }
    if (size != bytes.size()) {
        d.error = QStringLiteral("the length field does not match the message");
        return d;
    }
    Message m;
    const quint16 type = u16At(bytes, 0);
    m.method = quint16((type & 0x000F) | ((type >> 1) & 0x0070) | ((type >> 2) & 0x0F80));
    // The reverse of messageType(): 0x0103 gives 0 from bit 4 and 2 from bit 8, which is Success.
    m.cls = Class(((type >> 4) & 1) | ((type >> 7) & 2));
    m.transactionId = bytes.sliced(8, kTransactionIdBytes).toByteArray();
    qsizetype at = kHeaderBytes;
    while (at < size) {
        if (size - at < 4) {
            d.error = QStringLiteral("an attribute header runs past the end");
            return d;
        }
        // FINGERPRINT has to be last, since its CRC says nothing about bytes behind it.
        if (d.fingerprintAt >= 0) {
            d.error = QStringLiteral("an attribute follows FINGERPRINT");
            return d;
        }
        const quint16 attr = u16At(bytes, at);
        const qsizetype length = u16At(bytes, at + 2);
        // Rounded up to a multiple of 4: 5 becomes 8, 8 stays 8. The check below uses the padded
        // size, so `at` can reach `size` but not pass it.
        const qsizetype padded = (length + 3) & ~qsizetype(3);
        if (padded > size - at - 4) {
            d.error = QStringLiteral("an attribute runs past the end");
            return d;
        }
        const QByteArrayView value = bytes.sliced(at + 4, length);
        // Tested first because a FINGERPRINT still counts after MESSAGE-INTEGRITY. A second
        // MESSAGE-INTEGRITY falls into the ignoring branch below, so the first one's offset
        // stands.
        if (attr == Fingerprint) {
            if (length != 4) {
                d.error = QStringLiteral("a malformed FINGERPRINT");
                return d;
            }
            // The same sum as in encode(): all bytes before this attribute, with a length that
            // ends just after it.
            const quint32 expected
                = crc32(withLength(bytes, at, at - kHeaderBytes + 8)) ^ kFingerprintXor;
            if (u32At(value, 0) != expected) {
                d.error = QStringLiteral("the FINGERPRINT does not match");
                return d;
            }
            d.fingerprintAt = at;
        } else if (d.integrityAt >= 0) {
            // Whatever follows MESSAGE-INTEGRITY but FINGERPRINT is ignored.
        } else if (attr == MessageIntegrity) {
            if (length != kIntegrityBytes) {
                d.error = QStringLiteral("a malformed MESSAGE-INTEGRITY");
                return d;
            }
            d.integrityAt = at;
        } else {
            // An unknown required attribute does not fail the decoding: it is listed for the
            // caller to judge and also kept with the others. Types from 0x8000 up are optional and
            // go unlisted.
            if (attr < 0x8000
                && std::find(kKnownRequired.cbegin(), kKnownRequired.cend(), attr)
                    == kKnownRequired.cend())
                d.unknownRequired.append(attr);
            m.attributes.append({attr, value.toByteArray()});
        }
        at += 4 + padded;
    }
    d.message = std::move(m);
    return d;
}

bool integrityMatches(QByteArrayView bytes, const Decoded &decoded, const QByteArray &key)
{
    // `decoded` must come from these same `bytes`, as only its offset is used to find the tag. A
    // message without MESSAGE-INTEGRITY has offset -1 and does not match.
    const qsizetype at = decoded.integrityAt;
    if (!decoded.message || at < kHeaderBytes || at + 4 + kIntegrityBytes > bytes.size()
        || key.isEmpty())
        return false;
    // Rebuilds what the sender hashed: the bytes before the tag, with a length that counts the tag
    // but not a FINGERPRINT behind it.
    const QByteArray mac
        = hmacSha1(key, withLength(bytes, at, at - kHeaderBytes + 4 + kIntegrityBytes));
    const QByteArrayView given = bytes.sliced(at + 4, kIntegrityBytes);
    // Constant time: an attacker learns nothing from how long a wrong tag takes.
    unsigned char diff = mac.size() == kIntegrityBytes ? 0 : 1;
    // A failed HMAC comes back empty and skips this loop, but `diff` then started at 1, so it
    // still counts as a mismatch.
    for (qsizetype i = 0; i < kIntegrityBytes && i < mac.size(); ++i)
        diff |= quint8(mac[i]) ^ quint8(given[i]);
    return diff == 0;
}

QByteArray longTermKey(const QString &username, const QString &realm, const QString &password)
{
    // The raw 16-byte digest, not its hex form, is the HMAC key. The strings go in as UTF-8.
    return md5(username.toUtf8() + ':' + realm.toUtf8() + ':' + password.toUtf8());
}

QString sharedSecretPassword(const QByteArray &secret, const QString &username)
{
    // The 20-byte tag becomes 28 Base64 characters, usable as ordinary password text.
    return QString::fromLatin1(hmacSha1(secret, username.toUtf8()).toBase64());
}

quint32 crc32(QByteArrayView bytes)
{
    // The ISO-HDLC CRC-32 (reflected 0xEDB88320) FINGERPRINT uses; a checksum, not a secret.
    static const auto table = [] {
        std::array<quint32, 256> t {};
        // Each entry is the effect of one byte value on the CRC, worked out over its eight bits,
        // so the loop below takes a table lookup per byte. It is built once, on the first call.
        for (quint32 i = 0; i < 256; ++i) {
            quint32 c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    quint32 crc = 0xFFFFFFFFu;
    for (const char ch : bytes)
        crc = table[(crc ^ quint8(ch)) & 0xFF] ^ (crc >> 8);
    // The final inversion makes empty input give 0; the ASCII text "123456789" gives 0xCBF43926.
    return crc ^ 0xFFFFFFFFu;
}

} // namespace Stun
