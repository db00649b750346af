/*
 * Builds the packets a client sends and cuts the broker's byte stream back into packets. Each
 * builder fills a body and hands it to packet(), which puts the type, flags and length in front.
 * On the way in, bytes fed to a Reader come out of next() one whole packet at a time, checked for
 * type, flags and length only; the parse functions then check and decode the body. State lives
 * only in the Reader: its buffer and the mark that the stream is broken.
 */
#include "rendezvous/mqtt_codec.h"

#include <QStringDecoder>

namespace Mqtt {
namespace {

// High byte first, as MQTT orders its integers: 300 (0x012c) goes out as 0x01 0x2c.
void appendU16(QByteArray &out, quint16 value)
{
    out.append(char(value >> 8));
    out.append(char(value & 0xff));
}

// The prefix counts UTF-8 bytes, not characters, and holds at most 65535, which is why connect()
// measures its fields before it comes here.
void appendString(QByteArray &out, const QByteArray &utf8)
{
    appendU16(out, quint16(utf8.size()));
    out.append(utf8);
}

QByteArray packet(Type type, quint8 flags, const QByteArray &body)
{
    QByteArray out;
    out.append(char((quint8(type) << 4) | flags));
    qsizetype length = body.size();
    // The length goes out in base 128, lowest digit first, with 0x80 on each digit that another
    // follows: 200 = 1 * 128 + 72 becomes 0xc8 0x01. The test comes last so that an empty body
    // still gets its one zero byte.
    do {
        quint8 digit = length % 128;
        length /= 128;
        if (length > 0)
            digit |= 0x80;
        out.append(char(digit));
    } while (length > 0);
    out.append(body);
    return out;
}

// The caller makes sure that `at` and `at + 1` lie inside the body. The casts matter where char is
// signed: a low byte of 0x80 or more would otherwise turn negative and overwrite the high byte.
quint16 readU16(const QByteArray &body, qsizetype at)
{
    return quint16((quint8(body[at]) << 8) | quint8(body[at + 1]));
}

// Returning nullopt lets a parse function of any optional type fail in one statement; connect()
// wants only the message and drops the result.
std::nullopt_t fail(QString *error, const QString &why)
{
    if (error)
        *error = why;
    return std::nullopt;
}

} // namespace

// The optional fields carry no tags: the broker knows from the flags alone which ones follow, in a
// fixed order. Flags and fields must therefore both hang on the same `will` and `withUser`.
QByteArray connect(const ConnectOptions &options, QString *error)
{
    QByteArray body;
    appendString(body, "MQTT");
    body.append(char(4)); // 3.1.1
    quint8 flags = 0x02; // clean session
    const bool withUser = !options.username.isEmpty();
    // User name and password are announced together, so an empty password still goes out, as a
    // string of length zero.
    if (withUser)
        flags |= 0x80 | 0x40;
    const Will *will = options.will ? &*options.will : nullptr;
    if (will) {
        if (will->qos > 2) {
            fail(error, QStringLiteral("a will of QoS %1").arg(will->qos));
            return {};
        }
        // The QoS sits in bits 3 and 4, so a retained will of QoS 1 adds 0x04, 0x08 and 0x20,
        // giving 0x2e with the clean session bit. The check above keeps a larger QoS from spilling
        // into the retain bit.
        flags |= 0x04 | quint8(will->qos << 3) | (will->retain ? 0x20 : 0);
    }
    body.append(char(flags));
    appendU16(body, options.keepAliveSeconds);
    const QByteArray willTopic = will ? will->topic.toUtf8() : QByteArray();
    if (will
        && (willTopic.isEmpty() || willTopic.contains('\0') || willTopic.contains('+')
            || willTopic.contains('#'))) {
        fail(error, QStringLiteral("a will topic that is not a topic name"));
        return {};
    }
    // Measured after encoding, since the limit counts bytes: 40000 letters of two bytes each are
    // too long. The indices used below follow this order.
    const std::pair<const char *, QByteArray> fields[] = {
        {"client id", options.clientId.toUtf8()},
        {"will topic", willTopic},
        {"will message", will ? will->message : QByteArray()},
        {"user name", withUser ? options.username.toUtf8() : QByteArray()},
        {"password", withUser ? options.password : QByteArray()},
    };
    for (const auto &[name, value] : fields) {
        if (value.size() > 0xffff) {
            fail(error, QStringLiteral("a %1 longer than 65535 bytes").arg(QLatin1String(name)));
            return {};
        }
    }
    appendString(body, fields[0].second);
    if (will) {
        appendString(body, fields[1].second);
        appendString(body, fields[2].second);
    }
    if (withUser) {
        appendString(body, fields[3].second);
        appendString(body, fields[4].second);
    }
    return packet(Type::Connect, 0, body);
}

// The payload has no length of its own: it is whatever remains of the packet. When it is empty and
// `retain` is set, the broker drops the message it holds for the topic.
QByteArray publish(const QString &topic, const QByteArray &payload, quint16 id, bool retain)
{
    QByteArray body;
    appendString(body, topic.toUtf8());
    appendU16(body, id);
    body.append(payload);
    return packet(Type::Publish, quint8(0x02 | (retain ? 0x01 : 0)), body);
}

QByteArray puback(quint16 id)
{
    QByteArray body;
    appendU16(body, id);
    return packet(Type::Puback, 0, body);
}

// The 0x02 here is not a QoS but the fixed value MQTT demands in the flags of a SUBSCRIBE; the QoS
// asked for is the last byte of the body.
QByteArray subscribe(quint16 id, const QString &filter, quint8 qos)
{
    QByteArray body;
    appendU16(body, id);
    appendString(body, filter.toUtf8());
    body.append(char(qos));
    return packet(Type::Subscribe, 0x02, body);
}

QByteArray pingreq()
{
    return packet(Type::Pingreq, 0, {});
}

QByteArray disconnect()
{
    return packet(Type::Disconnect, 0, {});
}

// One feed may hold several packets, so call this until it returns something other than Packet.
// Nothing leaves the buffer before a packet is complete: after NeedMore, the next call reads the
// same header again from the start.
Reader::Status Reader::next(Packet &packet)
{
    if (m_broken)
        return Status::Malformed;
    // After a bad header there is no telling where the next packet begins, so the stream is given
    // up for good.
    auto broken = [this](const QString &why) {
        m_broken = true;
        m_error = why;
        m_buffer.clear();
        return Status::Malformed;
    };
    if (m_buffer.isEmpty())
        return Status::NeedMore;

    const quint8 first = quint8(m_buffer[0]);
    const quint8 type = first >> 4;
    const quint8 flags = first & 0x0f;
    qsizetype fixedLength = -1; // the body length a type must have, when fixed
    // Type has a fixed underlying type, so casting a number it does not name, such as 0 or 15, is
    // well defined and lands in the default case.
    switch (Type(type)) {
    case Type::Connack:
    case Type::Puback:
        fixedLength = 2;
        break;
    case Type::Pingresp:
        fixedLength = 0;
        break;
    case Type::Suback:
    case Type::Publish:
        break;
    default:
        return broken(QStringLiteral("a packet of type %1, which a broker never sends").arg(type));
    }
    if (Type(type) == Type::Publish) {
        const quint8 qos = (flags >> 1) & 0x03;
        if (qos == 3)
            return broken(QStringLiteral("a PUBLISH with QoS 3"));
        if (qos == 0 && (flags & 0x08))
            return broken(QStringLiteral("a PUBLISH with QoS 0 marked as a duplicate"));
    } else if (flags != 0) {
        return broken(QStringLiteral("reserved flags set in a packet of type %1").arg(type));
    }

    qsizetype length = 0;
    qsizetype at = 1;
    // Reads back what packet() writes: 0xc8 0x01 gives 72 + (1 << 7) = 200. When `at` is 5, four
    // digits have been read and the last still announced another; testing this first refuses the
    // packet without waiting for a fifth byte.
    for (int shift = 0;; shift += 7) {
        if (at == 5)
            return broken(QStringLiteral("a remaining length longer than four bytes"));
        if (at >= m_buffer.size())
            return Status::NeedMore;
        const quint8 digit = quint8(m_buffer[at++]);
        length += qsizetype(digit & 0x7f) << shift;
        if (!(digit & 0x80))
            break;
    }
    // Judged from the header alone, before any wait for the body.
    if (length > kMaxIncomingPacket)
        return broken(QStringLiteral("a packet of %1 bytes, above the limit of %2")
                          .arg(length)
                          .arg(kMaxIncomingPacket));
    if (fixedLength >= 0 && length != fixedLength)
        return broken(QStringLiteral("a packet of type %1 with %2 bytes, not %3")
                          .arg(type)
                          .arg(length)
                          .arg(fixedLength));
    if (m_buffer.size() - at < length)
        return Status::NeedMore;
    // `packet` is written only here, so the other returns leave the caller's value as it was.
    // Bytes behind this packet stay buffered for the next call.
    packet.type = Type(type);
    packet.flags = flags;
    packet.body = m_buffer.mid(at, length);
    m_buffer.remove(0, at + length);
    return Status::Packet;
}

// A result does not mean the broker accepted: codes 1 to 5 decode well too, and the caller has to
// look at returnCode.
std::optional<Connack> parseConnack(const Packet &packet, QString *error)
{
    if (packet.type != Type::Connack || packet.body.size() != 2)
        return fail(error, QStringLiteral("not a CONNACK"));
    const quint8 acknowledge = quint8(packet.body[0]);
    if (acknowledge & 0xfe)
        return fail(error, QStringLiteral("reserved CONNACK flags set"));
    Connack connack {bool(acknowledge & 0x01), quint8(packet.body[1])};
    if (connack.returnCode > 5)
        return fail(error, QStringLiteral("an unknown CONNACK return code"));
    return connack;
}

// `at` walks over the topic and, above QoS 0, the packet id; the rest is payload. With QoS 1 and
// the body 00 03 "a/b" 00 07 "hi", it goes from 5 to 7, the id is 7 and the payload "hi".
std::optional<Publish> parsePublish(const Packet &packet, QString *error)
{
    if (packet.type != Type::Publish)
        return fail(error, QStringLiteral("not a PUBLISH"));
    const QByteArray &body = packet.body;
    Publish publish;
    publish.qos = (packet.flags >> 1) & 0x03;
    publish.retain = packet.flags & 0x01;
    if (body.size() < 2)
        return fail(error, QStringLiteral("a PUBLISH without a topic"));
    const quint16 topicLength = readU16(body, 0);
    qsizetype at = 2 + topicLength;
    if (topicLength == 0 || at > body.size())
        return fail(error, QStringLiteral("a PUBLISH whose topic runs past it"));
    const QByteArray topic = body.mid(2, topicLength);
    // Stateless makes a character cut off at the end an error instead of something to be
    // continued. The decoding runs when its result is assigned to the topic, so hasError() has to
    // come after that.
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    publish.topic = decoder(topic);
    if (decoder.hasError() || topic.contains('\0') || topic.contains('+') || topic.contains('#'))
        return fail(error, QStringLiteral("a PUBLISH with an invalid topic"));
    if (publish.qos > 0) {
        if (at + 2 > body.size())
            return fail(error, QStringLiteral("a PUBLISH without its packet id"));
        publish.id = readU16(body, at);
        at += 2;
        if (publish.id == 0)
            return fail(error, QStringLiteral("a PUBLISH with packet id 0"));
    }
    publish.payload = body.mid(at);
    return publish;
}

std::optional<quint16> parsePuback(const Packet &packet, QString *error)
{
    // readU16() checks no bounds, so the size is tested here even though Reader has done so for
    // packets it cut.
    if (packet.type != Type::Puback || packet.body.size() != 2)
        return fail(error, QStringLiteral("not a PUBACK"));
    return readU16(packet.body, 0);
}

std::optional<Suback> parseSuback(const Packet &packet, QString *error)
{
    // One filter is ever asked for, so one return code comes back.
    if (packet.type != Type::Suback || packet.body.size() != 3)
        return fail(error, QStringLiteral("a SUBACK not for one filter"));
    Suback suback {readU16(packet.body, 0), quint8(packet.body[2])};
    // 0 to 2 is the QoS granted. A refusal, 0x80, is a valid answer and is returned like the
    // others.
    if (suback.granted > 2 && suback.granted != 0x80)
        return fail(error, QStringLiteral("an unknown SUBACK return code"));
    return suback;
}

QString connackReason(quint8 returnCode)
{
    switch (returnCode) {
    case 0:
        return QStringLiteral("accepted");
    case 1:
        return QStringLiteral("the broker does not speak MQTT 3.1.1");
    case 2:
        return QStringLiteral("the broker refused the client id");
    case 3:
        return QStringLiteral("the broker's service is unavailable");
    case 4:
        return QStringLiteral("the broker refused the user name or password");
    case 5:
        // mosquitto says this for a wrong password too.
        return QStringLiteral("the broker did not authorise this client (wrong user name or "
                              "password?)");
    default:
        return QStringLiteral("the broker refused with code %1").arg(returnCode);
    }
}

} // namespace Mqtt
