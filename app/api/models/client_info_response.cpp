/*
 * Turns the "clients" object into a list of pairs in reply order and back, with code and message
 * handled by the shared ReplyFields helpers. One bad entry fails the whole reply.
 */
#include "api/models/client_info_response.h"

#include "api/decoding_error.h"
#include "api/models/api_response.h"

ClientInfoData ClientInfoData::fromJson(const JsonObject &json)
{
    const QString key = QStringLiteral("clients");
    const JsonObject &clients = ReplyFields::readObject(json, key, "ClientInfoData");
    ClientInfoData d;
    d.clients.reserve(clients.size());
    for (const JsonObject::Entry &e : clients.entries()) {
        // Counts are stricter than codes: 2.5 is refused here, where truncate() would make it 2.
        if (!e.second.isInteger()) {
            // The inner quotes close and reopen those that mismatch() puts around the key, so the
            // text reads: "clients" entry "abc" must be an integer.
            throw DecodingError(ReplyFields::mismatch("ClientInfoData",
                QStringLiteral("clients\" entry \"%1").arg(e.first),
                QStringLiteral("an integer (no fraction or exponent, within 64 bits)"), &e.second));
        }
        d.clients.append({e.first, e.second.toInteger()});
    }
    return d;
}

JsonObject ClientInfoData::toJson() const
{
    JsonObject map;
    for (const auto &c : clients)
        map.insert(c.first, c.second);
    return JsonObject {{QStringLiteral("clients"), map}};
}

ClientInfoResponse ClientInfoResponse::fromJson(const JsonObject &json)
{
    return ReplyFields::readWithData<ClientInfoResponse>(json, "ClientInfoResponse");
}

JsonObject ClientInfoResponse::toJson() const
{
    return ReplyFields::writeWithData(*this);
}
