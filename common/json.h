#pragma once

#include <QHash>
#include <QList>
#include <QPair>
#include <QString>
#include <memory>
#include <optional>
#include <variant>

class JsonValue;

// A JSON object that keeps its keys in the order they were read or inserted.
class JsonObject
{
public:
    using Entry = QPair<QString, JsonValue>;

    JsonObject();
    JsonObject(std::initializer_list<Entry> entries);

    [[nodiscard]] bool contains(const QString &key) const;
    // The value under key, or nullptr when the key is missing.
    [[nodiscard]] const JsonValue *find(const QString &key) const;
    // Appends, or replaces the value in place when the key is already there.
    void insert(const QString &key, JsonValue value);
    [[nodiscard]] qsizetype size() const;
    [[nodiscard]] bool isEmpty() const { return size() == 0; }
    [[nodiscard]] const QList<Entry> &entries() const;

    friend bool operator==(const JsonObject &a, const JsonObject &b);

private:
    friend class JsonReader;
    // Larger objects get a key index, so lookups and duplicate checks stay O(1).
    static constexpr qsizetype kIndexFrom = 8;
    struct Data
    {
        QList<Entry> entries;
        QHash<QString, qsizetype> index; // empty while entries.size() <= kIndexFrom
    };
    std::shared_ptr<Data> m_entries;
    void detach();
    [[nodiscard]] qsizetype indexOf(const QString &key) const;
};

using JsonArray = QList<JsonValue>;

// A decoded JSON value. Integers written without fraction or exponent that fit in 64 bits
// stay exact integers; every other number is a double.
class JsonValue
{
public:
    enum class Type { Null, Bool, Integer, Double, String, Array, Object };

    JsonValue() = default;
    JsonValue(std::nullptr_t) { }
    JsonValue(bool b)
        : m_value(b)
    { }
    JsonValue(qint64 i)
        : m_value(i)
    { }
    JsonValue(int i)
        : m_value(qint64(i))
    { }
    JsonValue(double d)
        : m_value(d)
    { }
    JsonValue(QString s)
        : m_value(std::move(s))
    { }
    JsonValue(const char *s)
        : m_value(QString::fromUtf8(s))
    { }
    JsonValue(JsonArray a)
        : m_value(std::move(a))
    { }
    JsonValue(JsonObject o)
        : m_value(std::move(o))
    { }

    [[nodiscard]] Type type() const { return Type(m_value.index()); }
    [[nodiscard]] bool isNull() const { return type() == Type::Null; }
    [[nodiscard]] bool isBool() const { return type() == Type::Bool; }
    [[nodiscard]] bool isInteger() const { return type() == Type::Integer; }
    [[nodiscard]] bool isNumber() const { return isInteger() || type() == Type::Double; }
    [[nodiscard]] bool isString() const { return type() == Type::String; }
    [[nodiscard]] bool isArray() const { return type() == Type::Array; }
    [[nodiscard]] bool isObject() const { return type() == Type::Object; }

    [[nodiscard]] bool toBool() const { return std::get<bool>(m_value); }
    [[nodiscard]] qint64 toInteger() const { return std::get<qint64>(m_value); }
    // Any number as a double (integers converted).
    [[nodiscard]] double toDouble() const;
    [[nodiscard]] const QString &toString() const { return std::get<QString>(m_value); }
    [[nodiscard]] const JsonArray &toArray() const { return std::get<JsonArray>(m_value); }
    [[nodiscard]] const JsonObject &toObject() const { return std::get<JsonObject>(m_value); }

    // Name of the JSON type, for decoding failure texts ("null", "string", ...).
    [[nodiscard]] QString typeName() const;

    friend bool operator==(const JsonValue &a, const JsonValue &b)
    {
        return a.m_value == b.m_value;
    }

private:
    std::variant<std::monostate, bool, qint64, double, QString, JsonArray, JsonObject> m_value;
};

// Both hold only pointers to shared data (QString, QList, std::shared_ptr), so moving them in
// memory is safe; it lets containers of values grow with realloc instead of moving each value.
Q_DECLARE_TYPEINFO(JsonObject, Q_RELOCATABLE_TYPE);
Q_DECLARE_TYPEINFO(JsonValue, Q_RELOCATABLE_TYPE);

// Thrown by Json::parse on invalid JSON text.
class JsonSyntaxError : public std::exception
{
public:
    JsonSyntaxError(QString message, qsizetype offset);
    [[nodiscard]] const QString &message() const { return m_message; }
    [[nodiscard]] qsizetype offset() const { return m_offset; }
    const char *what() const noexcept override { return m_what.constData(); }

private:
    QString m_message;
    qsizetype m_offset;
    QByteArray m_what;
};

namespace Json {
// Maximum nesting of arrays and objects that parse accepts.
inline constexpr int kMaxDepth = 256;
// Parses strict RFC 8259 JSON text in UTF-8 (one value, surrounding white space allowed; no
// byte order mark, no invalid UTF-8, no numbers beyond the double range). A repeated key keeps
// its first position and takes the last value. Throws JsonSyntaxError.
[[nodiscard]] JsonValue parse(QByteArrayView utf8);
// Compact JSON text in UTF-8, keys in their order.
[[nodiscard]] QByteArray serialize(const JsonValue &value);
} // namespace Json
