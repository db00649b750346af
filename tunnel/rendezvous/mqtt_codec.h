#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

// The few MQTT 3.1.1 packets a rendezvous client sends and receives. What comes from the broker
// is checked strictly: a packet a client never receives, reserved flags, a remaining length
// longer than four bytes or above the cap, or a field that runs past its packet is malformed.
namespace Mqtt {

enum class Type : quint8 {
    Connect = 1,
    Connack = 2,
    Publish = 3,
    Puback = 4,
    Subscribe = 8,
    Suback = 9,
    Pingreq = 12,
    Pingresp = 13,
    Disconnect = 14,
};

// The largest packet taken from a broker: a record and its topic fit many times over.
inline constexpr qsizetype kMaxIncomingPacket = 16 * 1024;

// What the broker publishes for the client when its connection ends without a DISCONNECT.
struct Will
{
    QString topic; // a topic name: no wildcards
    QByteArray message; // may be empty
    quint8 qos = 1;
    bool retain = true;
};

struct ConnectOptions
{
    QString clientId;
    QString username; // empty: none
    QByteArray password; // sent only with a username
    quint16 keepAliveSeconds = 60;
    std::optional<Will> will;
};

// Strings longer than 65535 bytes, a will topic that is not a topic name or a will QoS above 2
// make no packet: empty, with `error` set.
[[nodiscard]] QByteArray connect(const ConnectOptions &options, QString *error = nullptr);
// QoS 1 with packet id `id`.
[[nodiscard]] QByteArray publish(
    const QString &topic, const QByteArray &payload, quint16 id, bool retain);
[[nodiscard]] QByteArray puback(quint16 id);
// One topic filter at the given QoS (0 or 1).
[[nodiscard]] QByteArray subscribe(quint16 id, const QString &filter, quint8 qos);
[[nodiscard]] QByteArray pingreq();
[[nodiscard]] QByteArray disconnect();

// One packet as received: its type, the low four bits of its first byte and its body.
struct Packet
{
    Type type {};
    quint8 flags = 0;
    QByteArray body;
};

struct Connack
{
    bool sessionPresent = false;
    quint8 returnCode = 0;
};

struct Publish
{
    QString topic;
    QByteArray payload;
    quint8 qos = 0;
    bool retain = false;
    quint16 id = 0; // QoS 1 only
};

struct Suback
{
    quint16 id = 0;
    quint8 granted = 0; // 0x80: refused
};

// Takes packets off the front of what a broker sent.
class Reader
{
public:
    enum class Status { NeedMore, Packet, Malformed };

    // Appends received bytes; the caller bounds nothing itself.
    void feed(const QByteArray &bytes) { m_buffer.append(bytes); }
    // The next whole packet, once it is all there. Malformed stays malformed: `error` says why.
    Status next(Packet &packet);
    [[nodiscard]] const QString &error() const { return m_error; }

private:
    QByteArray m_buffer;
    QString m_error;
    bool m_broken = false;
};

// Decode a packet's body; nullopt with `error` set when it does not hold one.
[[nodiscard]] std::optional<Connack> parseConnack(const Packet &packet, QString *error);
[[nodiscard]] std::optional<Publish> parsePublish(const Packet &packet, QString *error);
[[nodiscard]] std::optional<quint16> parsePuback(const Packet &packet, QString *error);
[[nodiscard]] std::optional<Suback> parseSuback(const Packet &packet, QString *error);

// What a CONNACK's return code means, for a reason a person reads.
[[nodiscard]] QString connackReason(quint8 returnCode);

} // namespace Mqtt
