#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

// The tunnel's handshake messages.
namespace Handshake {

inline constexpr qsizetype kMaxLineBytes = 4096; // the newline included
inline constexpr int kTimeoutMs = 5000;
inline constexpr int kSuccess = 2000;
inline constexpr int kMalformed = 4000;
inline constexpr int kUnauthorized = 4010;
inline constexpr int kTooManyAttempts = 4290;
inline constexpr int kTargetUnreachable = 5020;
inline constexpr int kHostBusy = 5030; // as many tunnels open as the host can hold

// Every message but the replies is a JSON object on one line (at most kMaxLineBytes with its
// newline), byte strings in base64:
//   client: {"protocol": P}                        P = Srp::kProtocol
//   host:   {"salt": s, "B": B}                    or a reply, and the host closes
//   client: {"A": A, "proof": M1}                  then one sealed record: {"clientID": ...}
//   host:   {"proof": M2}                          or a reply, and the host closes
//   host:   one sealed record: the reply; on 2000 the relay's records follow both ways.
// An end that knows end records says "endRecord": true in its sealed record (the client's
// request, the host's reply to it); they are used when both did. Older ends leave it out.
// A reply sent in the clear carries no secret; it is what the host says to anyone who fails.
//
// Lanes: a relay may hold each connection to a small window, so a tunnel through one can run
// over several connections. The client offers how many in its request ("lanes": K); the host
// grants at most that many in its reply, with the tunnel's id and the lanes' key ("lanes",
// "tunnel", "laneKey"), both random and sent only sealed. Each further lane opens with a join
// line in place of the hello, {"join": id, "lane": i, "token": laneToken(key, id, i)}, and
// carries the tunnel's records from then on. An end that leaves "lanes" out has one; lanes are
// granted only with end records.
inline constexpr int kMaxLanes = 16;
inline constexpr qsizetype kLaneIdBytes = 16;
inline constexpr qsizetype kLaneKeyBytes = 32;

struct LaneGrant
{
    int lanes = 1;
    QByteArray tunnel; // kLaneIdBytes
    QByteArray key; // kLaneKeyBytes
};

struct Reply
{
    int code = 0;
    QString message;
    bool endRecords = false;
    LaneGrant grant {}; // on success only
};

// The client's sealed request.
struct Open
{
    QString clientId;
    bool endRecords = false;
    int lanes = 1; // offered: 1..kMaxLanes
};

// The first line of a further lane.
struct Join
{
    QByteArray tunnel;
    int lane = 0;
    QByteArray token;
};

struct Challenge
{
    QByteArray salt;
    QByteArray serverPublic;
};

struct Proof
{
    QByteArray clientPublic;
    QByteArray proof;
};

// The host's answer to a proof: its own proof, or a refusal.
struct Answer
{
    QByteArray serverProof;
    std::optional<Reply> refusal;
};

// Parsers take the line (or record) without its newline; with no value the error says why.
template<typename T>
struct Parsed
{
    std::optional<T> value;
    QString error;
};

[[nodiscard]] QByteArray encodeHello(); // each encoder's line ends with '\n'
// Empty when the line opens this protocol, else why not.
[[nodiscard]] QString checkHello(QByteArrayView line);

[[nodiscard]] QByteArray encodeChallenge(const Challenge &challenge);
// A reply in place of the challenge is a refusal; parseReply reads it.
[[nodiscard]] Parsed<Challenge> parseChallenge(QByteArrayView line);

[[nodiscard]] QByteArray encodeProof(const Proof &proof);
[[nodiscard]] Parsed<Proof> parseProof(QByteArrayView line);

[[nodiscard]] QByteArray encodeServerProof(const QByteArray &proof);
[[nodiscard]] Parsed<Answer> parseAnswer(QByteArrayView line);

// Sealed records, no newline.
[[nodiscard]] QByteArray encodeOpen(const Open &open);
[[nodiscard]] Parsed<Open> parseOpen(QByteArrayView record);

[[nodiscard]] QByteArray encodeReply(const Reply &reply); // ends with '\n'
[[nodiscard]] Parsed<Reply> parseReply(QByteArrayView line);

// A grant of `lanes` lanes with a fresh random id and key.
[[nodiscard]] LaneGrant newLaneGrant(int lanes);
// What proves a join of lane `lane` to the tunnel `tunnel`: HMAC-SHA256 under the lanes' key.
[[nodiscard]] QByteArray laneToken(const QByteArray &key, const QByteArray &tunnel, int lane);
[[nodiscard]] QByteArray encodeJoin(const Join &join); // ends with '\n'
// Nothing when the line is no join at all (a hello, say); else the join, or why it is malformed.
[[nodiscard]] std::optional<Parsed<Join>> parseJoin(QByteArrayView line);

// "host:port" with a port of 1..65535, an IPv6 address in brackets ("[::1]:60704", host "::1");
// false when the text is not of that shape.
[[nodiscard]] bool splitAddress(const QString &text, QString *host, quint16 *port);

} // namespace Handshake
