/*
 * Reads and writes a record of one required string. The shared ReplyFields helpers add code and
 * message, and call SelfData::fromJson only after checking that "data" is an object.
 */
#include "api/models/self_get_response.h"

#include "api/decoding_error.h"
#include "api/models/api_response.h"

SelfData SelfData::fromJson(const JsonObject &json)
{
    const QString key = QStringLiteral("selfPeerID");
    const JsonValue *v = json.find(key);
    // An empty string passes; a missing key or null throws.
    if (!v || !v->isString())
        throw DecodingError(ReplyFields::mismatch("SelfData", key, QStringLiteral("a string"), v));
    return SelfData {v->toString()};
}

JsonObject SelfData::toJson() const
{
    return JsonObject {{QStringLiteral("selfPeerID"), selfPeerID}};
}

SelfGetResponse SelfGetResponse::fromJson(const JsonObject &json)
{
    return ReplyFields::readWithData<SelfGetResponse>(json, "SelfGetResponse");
}

JsonObject SelfGetResponse::toJson() const
{
    return ReplyFields::writeWithData(*this);
}
