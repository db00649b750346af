#pragma once

#include "api/json.h"

// Reply of "/host/start" and "/host/stop".
struct ApiResponse
{
    qint64 code = 0;
    QString message;
    JsonObject data;

    [[nodiscard]] static ApiResponse fromJson(const JsonObject &json);
    [[nodiscard]] JsonObject toJson() const;
};

// Shared reading rules of the reply records; each throws DecodingError.
namespace ReplyFields {
// "code": any JSON number, truncated toward zero into 64 bits.
[[nodiscard]] qint64 readCode(const JsonObject &json);
// "message": a JSON string.
[[nodiscard]] QString readMessage(const JsonObject &json);
// A required JSON object under key.
[[nodiscard]] const JsonObject &readObject(const JsonObject &json, const QString &key);
} // namespace ReplyFields
