/*
 * Encodes and parses the handshake messages as compact JSON. The protocol name comes first, then
 * the salt and server public value, the client public value and proof, and an answer that is
 * either the server's proof or a Reply. Open asks for lanes, Reply may grant them with a tunnel id
 * and key, and Join presents a laneToken made from these. Parsers share object() and the field
 * readers; a result has its value set only when every required field passed, else its error says
 * why.
 */
#include "handshake.h"

#include "srp_exchange.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>

#include <openssl/evp.h>
#include <openssl/hmac.h>

using namespace Handshake;

namespace {
constexpr qsizetype kMaxClientIdChars = 256; // the readable-name rule is the host's to apply

// The length is checked before parsing, so an overlong line costs no JSON work; a line of exactly
// kMaxLineBytes is refused too. The closing newline may be left on, as JSON allows whitespace
// there.
std::optional<QJsonObject> object(QByteArrayView line, QString &error)
{
    if (line.size() >= kMaxLineBytes) {
        error = QStringLiteral("handshake line too long");
        return std::nullopt;
    }
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(line.toByteArray(), &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject()) {
        error = QStringLiteral("handshake is not a JSON object");
        return std::nullopt;
    }
    return doc.object();
}

// Compact JSON escapes newlines inside strings, so the one added here is the only one and can mark
// the end of the message.
QByteArray line(const QJsonObject &o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n';
}

QString base64(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toBase64());
}

std::optional<QByteArray> bytesField(const QJsonObject &o, const char *key, QString &error)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isString()) {
        // Stops at the first bad character, where the default would skip it. Characters outside
        // Latin-1 become '?', which is not base64 either, so they fail as well.
        const auto decoded = QByteArray::fromBase64Encoding(
            v.toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        if (decoded && !decoded.decoded.isEmpty())
            return decoded.decoded;
    }
    error = QStringLiteral("\"%1\" must be non-empty base64").arg(QLatin1String(key));
    return std::nullopt;
}
} // namespace

QByteArray Handshake::encodeHello()
{
    return line(QJsonObject {{QStringLiteral("protocol"), QLatin1String(Srp::kProtocol)}});
}

// Returns an empty string when the hello is acceptable. A missing or non-string protocol is
// compared as an empty string.
QString Handshake::checkHello(QByteArrayView text)
{
    QString error;
    const auto o = object(text, error);
    if (!o)
        return error;
    if (o->value(QLatin1String("protocol")).toString() != QLatin1String(Srp::kProtocol))
        return QStringLiteral("not the protocol %1").arg(QLatin1String(Srp::kProtocol));
    return {};
}

QByteArray Handshake::encodeChallenge(const Challenge &c)
{
    return line(QJsonObject {
        {QStringLiteral("salt"), base64(c.salt)}, {QStringLiteral("B"), base64(c.serverPublic)}});
}

Parsed<Challenge> Handshake::parseChallenge(QByteArrayView text)
{
    Parsed<Challenge> result;
    const auto o = object(text, result.error);
    if (!o)
        return result;
    auto salt = bytesField(*o, "salt", result.error);
    // Read only after a good salt, so the error names the first bad field and is not overwritten
    // by the second.
    auto b = salt ? bytesField(*o, "B", result.error) : std::nullopt;
    if (b)
        result.value = Challenge {*salt, *b};
    return result;
}

QByteArray Handshake::encodeProof(const Proof &p)
{
    return line(QJsonObject {
        {QStringLiteral("A"), base64(p.clientPublic)}, {QStringLiteral("proof"), base64(p.proof)}});
}

Parsed<Proof> Handshake::parseProof(QByteArrayView text)
{
    Parsed<Proof> result;
    const auto o = object(text, result.error);
    if (!o)
        return result;
    auto a = bytesField(*o, "A", result.error);
    auto proof = a ? bytesField(*o, "proof", result.error) : std::nullopt;
    if (proof)
        result.value = Proof {*a, *proof};
    return result;
}

QByteArray Handshake::encodeServerProof(const QByteArray &proof)
{
    return line(QJsonObject {{QStringLiteral("proof"), base64(proof)}});
}

// The presence of "code" alone decides the kind: an object with both "code" and "proof" is read as
// a Reply, and a malformed one is an error, not a reason to try the proof. Exactly one of the two
// parts of Answer is filled.
Parsed<Answer> Handshake::parseAnswer(QByteArrayView text)
{
    Parsed<Answer> result;
    const auto o = object(text, result.error);
    if (!o)
        return result;
    if (o->contains(QLatin1String("code"))) {
        auto reply = parseReply(text);
        if (reply.value)
            result.value = Answer {{}, *reply.value};
        else
            result.error = reply.error;
        return result;
    }
    if (auto proof = bytesField(*o, "proof", result.error))
        result.value = Answer {*proof, std::nullopt};
    return result;
}

namespace {
constexpr QLatin1String kEndRecords("endRecord");

// Written only when true, because endRecordsIn reads a missing field as false.
void putEndRecords(QJsonObject &o, bool endRecords)
{
    if (endRecords)
        o.insert(kEndRecords, true);
}

// Only a plain true counts: anything else is an end that does not know them.
bool endRecordsIn(const QJsonObject &o)
{
    return o.value(kEndRecords).toBool(false);
}

// A count of lanes the other end asked for or granted: anything but a number in range is one.
int lanesIn(const QJsonObject &o)
{
    const QJsonValue v = o.value(QLatin1String("lanes"));
    if (!v.isDouble())
        return 1;
    const double n = v.toDouble();
    // The range is tested before the conversion, since converting a double that does not fit an
    // int is undefined. A fraction such as 2.5 differs from its int 2 and so counts as one lane.
    return n >= 1 && n <= kMaxLanes && n == double(int(n)) ? int(n) : 1;
}

// For fields of fixed length. A missing or undecodable field keeps the error from bytesField; only
// a wrong length gets its own.
std::optional<QByteArray> exactBytes(
    const QJsonObject &o, const char *key, qsizetype size, QString &error)
{
    auto bytes = bytesField(o, key, error);
    if (bytes && bytes->size() != size) {
        error = QStringLiteral("\"%1\" must hold %2 bytes").arg(QLatin1String(key)).arg(size);
        return std::nullopt;
    }
    return bytes;
}

// `size` must be a multiple of 4: the generator fills whole 32-bit words, and a remainder would
// stay uninitialized. The system generator is used because lane keys come from here.
QByteArray randomBytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / 4);
    return bytes;
}
} // namespace

// Unlike the line messages, this one ends without a newline. "lanes" is left out for a single
// lane, which is what lanesIn assumes when it is missing.
QByteArray Handshake::encodeOpen(const Open &open)
{
    QJsonObject o {{QStringLiteral("clientID"), open.clientId}};
    putEndRecords(o, open.endRecords);
    if (open.lanes > 1)
        o.insert(QLatin1String("lanes"), open.lanes);
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

Parsed<Open> Handshake::parseOpen(QByteArrayView record)
{
    Parsed<Open> result;
    const auto o = object(record, result.error);
    if (!o)
        return result;
    const QJsonValue v = o->value(QLatin1String("clientID"));
    if (!v.isString())
        result.error = QStringLiteral("\"clientID\" must be a string");
    else if (v.toString().size() > kMaxClientIdChars)
        result.error
            = QStringLiteral("\"clientID\" is longer than %1 characters").arg(kMaxClientIdChars);
    else
        result.value = Open {v.toString(), endRecordsIn(*o), lanesIn(*o)};
    return result;
}

QByteArray Handshake::encodeReply(const Reply &r)
{
    QJsonObject o {{QStringLiteral("code"), r.code}, {QStringLiteral("message"), r.message}};
    putEndRecords(o, r.endRecords);
    // The three fields go together: parseReply refuses a successful reply that has more than one
    // lane but lacks a tunnel id or key of the right length.
    if (r.grant.lanes > 1) {
        o.insert(QLatin1String("lanes"), r.grant.lanes);
        o.insert(QLatin1String("tunnel"), base64(r.grant.tunnel));
        o.insert(QLatin1String("laneKey"), base64(r.grant.key));
    }
    return line(o);
}

Parsed<Reply> Handshake::parseReply(QByteArrayView text)
{
    Parsed<Reply> result;
    const auto o = object(text, result.error);
    if (!o)
        return result;
    const QJsonValue code = o->value(QLatin1String("code"));
    const QJsonValue message = o->value(QLatin1String("message"));
    if (!code.isDouble() || !message.isString()) {
        result.error = QStringLiteral("handshake reply lacks \"code\" or \"message\"");
        return result;
    }
    Reply reply {code.toInt(), message.toString(), endRecordsIn(*o), {}};
    // Lanes beside any other code are ignored and the grant stays at its default. On success, a
    // bad id or key fails the whole reply; it does not fall back to one lane.
    if (const int lanes = lanesIn(*o); lanes > 1 && reply.code == kSuccess) {
        auto tunnel = exactBytes(*o, "tunnel", kLaneIdBytes, result.error);
        auto key = tunnel ? exactBytes(*o, "laneKey", kLaneKeyBytes, result.error) : std::nullopt;
        if (!key)
            return result;
        reply.grant = LaneGrant {lanes, *tunnel, *key};
    }
    result.value = reply;
    return result;
}

// Each call draws a new id and key, so the grant sent in the Reply has to be kept for checking
// later joins; it cannot be derived again.
LaneGrant Handshake::newLaneGrant(int lanes)
{
    return {lanes, randomBytes(kLaneIdBytes), randomBytes(kLaneKeyBytes)};
}

// HMAC-SHA256 under the lane key, 32 bytes long. The message covers both tunnel id and lane
// number, so a token for lane 2 fits neither lane 3 nor another tunnel. An empty result means that
// OpenSSL failed and must not be taken for a token.
QByteArray Handshake::laneToken(const QByteArray &key, const QByteArray &tunnel, int lane)
{
    // The lane number goes in as a single byte, so numbers must stay below 256 to remain distinct.
    const QByteArray message = "vantorelle lane " + tunnel + char(lane);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), key.constData(), int(key.size()),
            reinterpret_cast<const unsigned char *>(message.constData()), size_t(message.size()),
            mac, &length))
        return {};
    return QByteArray(reinterpret_cast<const char *>(mac), int(length));
}

QByteArray Handshake::encodeJoin(const Join &join)
{
    return line(QJsonObject {{QStringLiteral("join"), base64(join.tunnel)},
        {QStringLiteral("lane"), join.lane}, {QStringLiteral("token"), base64(join.token)}});
}

// Has two levels of failure. No value at all means that the text is not a join, including text
// that is not a JSON object, and the caller may read it as something else. A Parsed without a
// value is a join with a bad field, explained in its error.
std::optional<Parsed<Join>> Handshake::parseJoin(QByteArrayView text)
{
    Parsed<Join> result;
    const auto o = object(text, result.error);
    if (!o || !o->contains(QLatin1String("join")))
        return std::nullopt;
    auto tunnel = exactBytes(*o, "join", kLaneIdBytes, result.error);
    const QJsonValue lane = o->value(QLatin1String("lane"));
    if (!tunnel)
        return result;
    // Lane 0 cannot be joined. toInt() gives 0 for a fraction, so 1.5 passes the range test but
    // fails the last comparison.
    if (!lane.isDouble() || lane.toDouble() < 1 || lane.toDouble() >= kMaxLanes
        || lane.toDouble() != double(lane.toInt())) {
        result.error = QStringLiteral("\"lane\" must be a number from 1 to %1").arg(kMaxLanes - 1);
        return result;
    }
    // Only decoded here: a parsed Join proves nothing until its token is compared with laneToken
    // for the same key, tunnel and lane.
    auto token = bytesField(*o, "token", result.error);
    if (token)
        result.value = Join {*tunnel, lane.toInt(), *token};
    return result;
}

// Splits "host:port" and writes both outputs only on success, so a caller's old values survive a
// failure. "[::1]:443" gives ::1 and 443.
bool Handshake::splitAddress(const QString &text, QString *host, quint16 *port)
{
    // The last colon, because a bracketed IPv6 address has others before it. A result of 0 or less
    // means an empty host or no colon.
    const qsizetype colon = text.lastIndexOf(QLatin1Char(':'));
    if (colon <= 0)
        return false;
    bool ok = false;
    const uint p = text.mid(colon + 1).toUInt(&ok);
    if (!ok || p == 0 || p > 65535)
        return false;
    QString name = text.left(colon);
    if (name.startsWith(QLatin1Char('[')) && name.endsWith(QLatin1Char(']')))
        name = name.mid(1, name.size() - 2);
    else if (name.contains(QLatin1Char(':')))
        return false; // an IPv6 address without brackets: where its port begins is a guess
    // Catches what is left after stripping one pair: "[]:80" has no name, and "[[::1]]:80" or
    // "[host:80" still holds a bracket.
    if (name.isEmpty() || name.contains(QLatin1Char('[')) || name.contains(QLatin1Char(']')))
        return false;
    *host = name;
    *port = quint16(p);
    return true;
}
