#pragma once

#include "common/json.h"

#include <optional>

// Reply of "/host/start" and "/host/stop".
struct ApiResponse
{
    qint64 code = 0;
    QString message;
    JsonObject data;

    [[nodiscard]] static ApiResponse fromJson(const JsonObject &json);
    [[nodiscard]] JsonObject toJson() const;
};

// Shared reading rules of the reply records; each throws DecodingError whose text names the
// record (when given), the key and the mismatch.
namespace ReplyFields {
// "code": any JSON number, truncated toward zero into 64 bits.
[[nodiscard]] qint64 readCode(const JsonObject &json, const char *record = nullptr);
// "message": a JSON string.
[[nodiscard]] QString readMessage(const JsonObject &json, const char *record = nullptr);
// A required JSON string under key.
[[nodiscard]] QString readString(
    const JsonObject &json, const QString &key, const char *record = nullptr);
// A required JSON boolean under key.
[[nodiscard]] bool readBool(
    const JsonObject &json, const QString &key, const char *record = nullptr);
// A required JSON object under key.
[[nodiscard]] const JsonObject &readObject(
    const JsonObject &json, const QString &key, const char *record = nullptr);
// A JSON object under key, or nothing when the key is missing or null.
[[nodiscard]] const JsonObject *readOptionalObject(
    const JsonObject &json, const QString &key, const char *record = nullptr);
// A JSON number under key truncated toward zero, or nothing when missing or null.
[[nodiscard]] std::optional<qint64> readOptionalTruncated(
    const JsonObject &json, const QString &key, const char *record = nullptr);
// A JSON number truncated toward zero. Beyond the 64-bit range it saturates at the nearest
// bound, so every JSON number reads as the integer closest to it in the truncating direction.
[[nodiscard]] qint64 truncate(const JsonValue &number);
// The DecodingError text for key holding found (nullptr: missing) instead of expected.
[[nodiscard]] QString mismatch(
    const char *record, const QString &key, const QString &expected, const JsonValue *found);

// A reply whose "data" is a required object, read by the data record's own fromJson.
template<typename Reply>
[[nodiscard]] Reply readWithData(const JsonObject &json, const char *record)
{
    Reply reply;
    reply.code = readCode(json, record);
    reply.message = readMessage(json, record);
    reply.data = decltype(reply.data)::fromJson(readObject(json, QStringLiteral("data"), record));
    return reply;
}

// "code", "message" and "data", in that order.
template<typename Reply>
[[nodiscard]] JsonObject writeWithData(const Reply &reply)
{
    return JsonObject {{QStringLiteral("code"), reply.code},
        {QStringLiteral("message"), reply.message}, {QStringLiteral("data"), reply.data.toJson()}};
}
} // namespace ReplyFields
