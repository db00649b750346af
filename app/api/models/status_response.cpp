/*
 * Decodes a reply whose inner layers may be absent: data is optional, and so are status and relay
 * inside it, but a relay that is present must have its three fields with the right types. A
 * missing key and a null read alike. Writing tells them apart again: unset data or status becomes
 * null, while an unset relay is left out.
 */
#include "api/models/status_response.h"

#include "api/models/api_response.h"

RelayStatus RelayStatus::fromJson(const JsonObject &json)
{
    RelayStatus r;
    r.reachable = ReplyFields::readBool(json, QStringLiteral("reachable"), "RelayStatus");
    // Both strings are required even when there is nothing to tell: an empty one passes, null
    // throws.
    r.relayedAddress
        = ReplyFields::readString(json, QStringLiteral("relayedAddress"), "RelayStatus");
    r.problem = ReplyFields::readString(json, QStringLiteral("problem"), "RelayStatus");
    return r;
}

JsonObject RelayStatus::toJson() const
{
    return JsonObject {{QStringLiteral("reachable"), reachable},
        {QStringLiteral("relayedAddress"), relayedAddress}, {QStringLiteral("problem"), problem}};
}

StatusData StatusData::fromJson(const JsonObject &json)
{
    StatusData d;
    // A status of 1.9 reads as 1, and a missing one stays unset instead of becoming 0.
    d.status = ReplyFields::readOptionalTruncated(json, QStringLiteral("status"), "StatusData");
    if (const JsonObject *relay
        = ReplyFields::readOptionalObject(json, QStringLiteral("relay"), "StatusData"))
        d.relay = RelayStatus::fromJson(*relay);
    return d;
}

JsonObject StatusData::toJson() const
{
    JsonObject json;
    if (status)
        json.insert(QStringLiteral("status"), *status);
    else
        json.insert(QStringLiteral("status"), nullptr);
    // Absent as in the backend's reply when no relay is configured.
    if (relay)
        json.insert(QStringLiteral("relay"), relay->toJson());
    return json;
}

StatusResponse StatusResponse::fromJson(const JsonObject &json)
{
    StatusResponse r;
    r.code = ReplyFields::readCode(json, "StatusResponse");
    r.message = ReplyFields::readMessage(json, "StatusResponse");
    // A null "data" is accepted here, which is why this record does not use readWithData(): that
    // would throw on it.
    if (const JsonObject *data
        = ReplyFields::readOptionalObject(json, QStringLiteral("data"), "StatusResponse"))
        r.data = StatusData::fromJson(*data);
    return r;
}

JsonObject StatusResponse::toJson() const
{
    JsonObject json {{QStringLiteral("code"), code}, {QStringLiteral("message"), message}};
    if (data)
        json.insert(QStringLiteral("data"), data->toJson());
    else
        json.insert(QStringLiteral("data"), nullptr);
    return json;
}
