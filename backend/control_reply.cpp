/*
 * Wraps a code, a message and the moved-in data into one serialized JSON object.
 */
#include "control_reply.h"

namespace ControlReply {

QByteArray envelope(int code, const QString &message, JsonObject data)
{
    return Json::serialize(JsonObject {{QStringLiteral("code"), code},
        {QStringLiteral("message"), message}, {QStringLiteral("data"), std::move(data)}});
}

} // namespace ControlReply
