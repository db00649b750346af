#include "api/models/status_response.h"

#include "api/models/api_response.h"

StatusData StatusData::fromJson(const JsonObject &json)
{
    StatusData d;
    d.status = ReplyFields::readOptionalTruncated(json, QStringLiteral("status"), "StatusData");
    return d;
}

JsonObject StatusData::toJson() const
{
    JsonObject json;
    if (status)
        json.insert(QStringLiteral("status"), *status);
    else
        json.insert(QStringLiteral("status"), nullptr);
    return json;
}

StatusResponse StatusResponse::fromJson(const JsonObject &json)
{
    StatusResponse r;
    r.code = ReplyFields::readCode(json, "StatusResponse");
    r.message = ReplyFields::readMessage(json, "StatusResponse");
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
