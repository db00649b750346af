/*
 * Reads reply fields strictly by type for the reply records. A reader looks up its key and throws
 * a DecodingError worded by mismatch() when the value does not fit, while the optional readers
 * turn a missing or null value into nothing. A record's fromJson stops at the first field that
 * fails, so no half-filled record gets out.
 */
#include "api/models/api_response.h"

#include "api/decoding_error.h"

#include <limits>

namespace ReplyFields {

QString mismatch(
    const char *record, const QString &key, const QString &expected, const JsonValue *found)
{
    QString text;
    if (record)
        text = QLatin1String(record) + QLatin1String(": ");
    // This must return before found is dereferenced below.
    if (!found)
        return text + QStringLiteral("\"%1\" is missing; expected %2").arg(key, expected);
    // A double also shows its value, because the type name alone would not explain why 1.5 is
    // refused where an integer is expected.
    QString what = found->typeName();
    if (found->type() == JsonValue::Type::Double)
        what += QLatin1Char(' ') + QString::fromUtf8(Json::serialize(*found));
    return text + QStringLiteral("\"%1\" must be %2, found %3").arg(key, expected, what);
}

qint64 truncate(const JsonValue &number)
{
    // Integers skip the conversion to double, which is exact for every integer only up to 2^53.
    if (number.isInteger())
        return number.toInteger();
    const double d = number.toDouble();
    // 2^63 is exact as a double; every double below it and above -2^63 truncates into range.
    constexpr double bound = 9223372036854775808.0;
    // Casting a double outside the qint64 range is undefined in C++, so both bounds are caught
    // first: 1e19 gives 9223372036854775807 and -1e19 gives -9223372036854775808, while -2.7
    // reaches the cast and gives -2.
    if (d >= bound)
        return std::numeric_limits<qint64>::max();
    if (d <= -bound)
        return std::numeric_limits<qint64>::min();
    return qint64(d); // converts toward zero
}

qint64 readCode(const JsonObject &json, const char *record)
{
    const QString key = QStringLiteral("code");
    const JsonValue *v = json.find(key);
    if (!v || !v->isNumber())
        throw DecodingError(mismatch(record, key, QStringLiteral("a number"), v));
    return truncate(*v);
}

QString readMessage(const JsonObject &json, const char *record)
{
    return readString(json, QStringLiteral("message"), record);
}

QString readString(const JsonObject &json, const QString &key, const char *record)
{
    const JsonValue *v = json.find(key);
    if (!v || !v->isString())
        throw DecodingError(mismatch(record, key, QStringLiteral("a string"), v));
    return v->toString();
}

bool readBool(const JsonObject &json, const QString &key, const char *record)
{
    const JsonValue *v = json.find(key);
    if (!v || !v->isBool())
        throw DecodingError(mismatch(record, key, QStringLiteral("a boolean"), v));
    return v->toBool();
}

// The result refers to the value held under key, so it must not be used after that entry is gone.
const JsonObject &readObject(const JsonObject &json, const QString &key, const char *record)
{
    const JsonValue *v = json.find(key);
    if (!v || !v->isObject())
        throw DecodingError(mismatch(record, key, QStringLiteral("an object"), v));
    return v->toObject();
}

const JsonObject *readOptionalObject(const JsonObject &json, const QString &key, const char *record)
{
    const JsonValue *v = json.find(key);
    if (!v || v->isNull())
        return nullptr;
    if (!v->isObject())
        throw DecodingError(mismatch(record, key, QStringLiteral("an object or null"), v));
    return &v->toObject();
}

// Nothing and zero stay distinct: a null gives nullopt, 0.4 gives 0, and a string throws.
std::optional<qint64> readOptionalTruncated(
    const JsonObject &json, const QString &key, const char *record)
{
    const JsonValue *v = json.find(key);
    if (!v || v->isNull())
        return std::nullopt;
    if (!v->isNumber())
        throw DecodingError(mismatch(record, key, QStringLiteral("a number or null"), v));
    return truncate(*v);
}

} // namespace ReplyFields

ApiResponse ApiResponse::fromJson(const JsonObject &json)
{
    ApiResponse r;
    r.code = ReplyFields::readCode(json, "ApiResponse");
    r.message = ReplyFields::readMessage(json, "ApiResponse");
    // An empty object passes, but a missing or null "data" throws.
    r.data = ReplyFields::readObject(json, QStringLiteral("data"), "ApiResponse");
    return r;
}

JsonObject ApiResponse::toJson() const
{
    return JsonObject {{QStringLiteral("code"), code}, {QStringLiteral("message"), message},
        {QStringLiteral("data"), data}};
}
