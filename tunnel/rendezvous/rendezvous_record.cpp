/*
 * Converts rendezvous records and their numeric endpoints to JSON and text and back.
 * RendezvousRecord::parse checks the byte limit before the JSON parser runs, then the field names,
 * the version and the expiry, and only then the addresses, each through RendezvousEndpoint::parse.
 * The first check that fails ends the parse through fail, so a caller gets a complete record or
 * none. Whether expires has already passed is not judged here.
 */
#include "rendezvous/rendezvous_record.h"

#include "common/json.h"

namespace {

// The std::nullopt_t result converts to the optional the caller returns. A null error is accepted
// and only loses the reason.
std::nullopt_t fail(QString *error, const QString &why)
{
    if (error)
        *error = why;
    return std::nullopt;
}

} // namespace

QString RendezvousEndpoint::toString() const
{
    // The brackets keep the colon before the port apart from the colons of the address; parse
    // relies on them to tell the two forms apart.
    if (address.protocol() == QAbstractSocket::IPv6Protocol)
        return QStringLiteral("[%1]:%2").arg(address.toString()).arg(port);
    return QStringLiteral("%1:%2").arg(address.toString()).arg(port);
}

std::optional<RendezvousEndpoint> RendezvousEndpoint::parse(QStringView text)
{
    // Longer than any numeric form: "[" 45 characters "]:" 5 digits.
    if (text.size() > 53)
        return std::nullopt;
    QStringView host;
    QStringView port;
    const bool v6 = text.startsWith(u'[');
    if (v6) {
        const auto close = text.indexOf(QLatin1String("]:"));
        if (close < 0)
            return std::nullopt;
        // In "[::1]:80" close is 4, so the host is the 3 characters from 1, "::1", and the port
        // starts at 6.
        host = text.mid(1, close - 1);
        port = text.mid(close + 2);
    } else {
        const auto colon = text.indexOf(u':');
        if (colon < 0)
            return std::nullopt;
        // The split is at the first colon. A further colon ends up in the port, where the digit
        // check refuses it.
        host = text.first(colon);
        port = text.mid(colon + 1);
    }
    // Five digits at most keep toUInt from overflowing, and refusing a leading zero leaves one
    // spelling for each port.
    if (port.isEmpty() || port.size() > 5 || port.startsWith(u'0'))
        return std::nullopt;
    for (QChar c : port) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
    }
    const uint number = port.toUInt();
    // Five digits still reach 99999, hence the range check. A percent sign would start an IPv6
    // scope, which QHostAddress accepts.
    if (number == 0 || number > 65535 || host.contains(u'%'))
        return std::nullopt;
    RendezvousEndpoint endpoint;
    if (!endpoint.address.setAddress(host.toString()))
        return std::nullopt;
    const auto protocol = endpoint.address.protocol();
    if (v6 != (protocol == QAbstractSocket::IPv6Protocol))
        return std::nullopt;
    // Qt also takes shortened forms ("10.1"); a record has the four parts.
    if (!v6 && endpoint.address.toString() != host)
        return std::nullopt;
    endpoint.port = quint16(number);
    return endpoint;
}

// Nothing is validated here: a record without addresses, or with expires left at 0, is written but
// parse refuses it.
QByteArray RendezvousRecord::toJson() const
{
    JsonObject object {{QStringLiteral("v"), 1}};
    if (relayed)
        object.insert(QStringLiteral("relayed"), relayed->toString());
    JsonArray list;
    for (const auto &endpoint : direct)
        list.append(endpoint.toString());
    object.insert(QStringLiteral("direct"), list);
    object.insert(QStringLiteral("expires"), expires);
    return Json::serialize(object);
}

std::optional<RendezvousRecord> RendezvousRecord::parse(QByteArrayView json, QString *error)
{
    if (json.size() > kMaxBytes)
        return fail(error,
            QStringLiteral("a record of %1 bytes, above %2").arg(json.size()).arg(kMaxBytes));
    JsonValue value;
    try {
        value = Json::parse(json);
    } catch (const JsonSyntaxError &e) {
        return fail(error, QStringLiteral("a record that is not JSON: %1").arg(e.message()));
    }
    if (!value.isObject())
        return fail(error, QStringLiteral("a record that is not a JSON object"));
    const JsonObject &object = value.toObject();
    // Any field added to toJson must be added here too, or parse refuses the records that carry
    // it.
    for (const auto &[key, _] : object.entries()) {
        if (key != QLatin1String("v") && key != QLatin1String("relayed")
            && key != QLatin1String("direct") && key != QLatin1String("expires"))
            return fail(error, QStringLiteral("a record with an unknown field"));
    }
    const JsonValue *version = object.find(QStringLiteral("v"));
    if (!version || !version->isInteger() || version->toInteger() != 1)
        return fail(error, QStringLiteral("a record of another version than 1"));
    const JsonValue *expires = object.find(QStringLiteral("expires"));
    if (!expires || !expires->isInteger() || expires->toInteger() <= 0)
        return fail(error, QStringLiteral("a record without a valid expiry"));

    RendezvousRecord record;
    record.expires = expires->toInteger();
    if (const JsonValue *relayed = object.find(QStringLiteral("relayed"))) {
        if (!relayed->isString())
            return fail(error, QStringLiteral("a record whose relayed address is not a string"));
        record.relayed = RendezvousEndpoint::parse(relayed->toString());
        if (!record.relayed)
            return fail(error,
                QStringLiteral("a record whose relayed address is not a numeric address and port"));
    }
    if (const JsonValue *direct = object.find(QStringLiteral("direct"))) {
        if (!direct->isArray())
            return fail(error, QStringLiteral("a record whose direct addresses are not a list"));
        // The relayed address counts towards the limit, so with one present 15 direct addresses
        // pass and 16 make 17, which is refused before any is parsed.
        if (direct->toArray().size() + (record.relayed ? 1 : 0) > kMaxCandidates)
            return fail(
                error, QStringLiteral("a record with more than %1 addresses").arg(kMaxCandidates));
        for (const JsonValue &item : direct->toArray()) {
            const auto endpoint
                = item.isString() ? RendezvousEndpoint::parse(item.toString()) : std::nullopt;
            if (!endpoint)
                return fail(error,
                    QStringLiteral(
                        "a record with a direct address that is not a numeric address and port"));
            record.direct.append(*endpoint);
        }
    }
    // Either field may be missing or, for the list, empty, but not both.
    if (!record.relayed && record.direct.isEmpty())
        return fail(error, QStringLiteral("a record without any address"));
    return record;
}
