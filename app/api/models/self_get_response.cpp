#include "api/models/self_get_response.h"

#include "api/decoding_error.h"
#include "api/models/api_response.h"

SelfData SelfData::fromJson(const JsonObject &json)
{
    const QString key = QStringLiteral("selfPeerID");
    const JsonValue *v = json.find(key);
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
    SelfGetResponse r;
    r.code = ReplyFields::readCode(json, "SelfGetResponse");
    r.message = ReplyFields::readMessage(json, "SelfGetResponse");
    r.data = SelfData::fromJson(
        ReplyFields::readObject(json, QStringLiteral("data"), "SelfGetResponse"));
    return r;
}

JsonObject SelfGetResponse::toJson() const
{
    return JsonObject {{QStringLiteral("code"), code}, {QStringLiteral("message"), message},
        {QStringLiteral("data"), data.toJson()}};
}
