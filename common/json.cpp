/*
 * Turns JSON text into a tree of values and back. Reading is a recursive descent: value() picks a
 * method by the current byte, each method leaves the shared cursor m_p just past what it consumed,
 * and a syntax error leaves by exception with its byte offset. An object keeps its members in a
 * list and, once large, a hash from key to list position as well; the two must agree after each
 * change. Copies of an object share this data until insert() detaches one. Writing walks the tree
 * recursively and appends to a single byte array.
 */
#include "common/json.h"

#include <QVarLengthArray>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

// ---- JsonObject

JsonObject::JsonObject()
    : m_entries(std::make_shared<Data>())
{ }

// Goes through insert(), so a key given twice keeps its first place and takes the later value, as
// in parsed text.
JsonObject::JsonObject(std::initializer_list<Entry> entries)
    : JsonObject()
{
    for (const Entry &e : entries)
        insert(e.first, e.second);
}

// Copying a JsonObject copies just the pointer to its data, so a change made without this call
// would show in the other copies too. Entries and index are copied together, so positions stay
// valid.
void JsonObject::detach()
{
    if (m_entries.use_count() > 1)
        m_entries = std::make_shared<Data>(*m_entries);
}

qsizetype JsonObject::indexOf(const QString &key) const
{
    const Data &d = *m_entries;
    // An empty index means a small object, not a missing key: up to 8 entries are scanned in order
    // instead.
    if (!d.index.isEmpty())
        return d.index.value(key, -1);
    for (qsizetype i = 0; i < d.entries.size(); ++i) {
        if (d.entries[i].first == key)
            return i;
    }
    return -1;
}

bool JsonObject::contains(const QString &key) const
{
    return indexOf(key) >= 0;
}

// The pointer leads into the entry list, so it is good only until the next insert() on this
// object.
const JsonValue *JsonObject::find(const QString &key) const
{
    const qsizetype i = indexOf(key);
    return i < 0 ? nullptr : &m_entries->entries[i].second;
}

void JsonObject::insert(const QString &key, JsonValue value)
{
    detach();
    Data &d = *m_entries;
    const qsizetype i = indexOf(key);
    if (i >= 0) {
        d.entries[i].second = std::move(value);
        return;
    }
    d.entries.append(Entry(key, std::move(value)));
    const qsizetype n = d.entries.size();
    // The ninth entry is the first to need an index: all nine positions are hashed at once, and
    // after that a new key adds just its own. Below that the index must stay empty, since
    // indexOf() takes a filled one as complete.
    if (n > kIndexFrom) {
        if (d.index.isEmpty()) {
            d.index.reserve(n * 2);
            for (qsizetype j = 0; j < n; ++j)
                d.index.insert(d.entries[j].first, j);
        } else {
            d.index.insert(key, n - 1);
        }
    }
}

qsizetype JsonObject::size() const
{
    return m_entries->entries.size();
}

const QList<JsonObject::Entry> &JsonObject::entries() const
{
    return m_entries->entries;
}

// Member order counts: {"a":1,"b":2} differs from {"b":2,"a":1}. Objects that share their data are
// equal without a walk through the entries.
bool operator==(const JsonObject &a, const JsonObject &b)
{
    return a.m_entries == b.m_entries || a.m_entries->entries == b.m_entries->entries;
}

// ---- JsonValue

double JsonValue::toDouble() const
{
    // Integers beyond 2^53 in magnitude may be rounded here. For a value that is no number,
    // std::get below throws std::bad_variant_access.
    if (isInteger())
        return double(toInteger());
    return std::get<double>(m_value);
}

QString JsonValue::typeName() const
{
    switch (type()) {
    case Type::Null:
        return QStringLiteral("null");
    case Type::Bool:
        return QStringLiteral("boolean");
    case Type::Integer:
        return QStringLiteral("integer");
    case Type::Double:
        return QStringLiteral("number");
    case Type::String:
        return QStringLiteral("string");
    case Type::Array:
        return QStringLiteral("array");
    case Type::Object:
        return QStringLiteral("object");
    }
    return QString();
}

// ---- JsonSyntaxError

JsonSyntaxError::JsonSyntaxError(QString message, qsizetype offset)
    : m_message(std::move(message))
    , m_offset(offset)
    , m_what(QStringLiteral("JSON syntax error at byte %1: %2").arg(offset).arg(m_message).toUtf8())
{ }

// ---- Reading

class JsonReader
{
public:
    explicit JsonReader(QByteArrayView text)
        : m_begin(text.data())
        , m_p(text.data())
        , m_end(text.data() + text.size())
    { }

    JsonValue document()
    {
        skipSpace();
        JsonValue v = value(0);
        skipSpace();
        // A valid value with more text behind it is still an error: "1 2" fails here at offset 2.
        if (m_p != m_end)
            fail(QStringLiteral("unexpected text after the value"));
        return v;
    }

private:
    const char *m_begin;
    const char *m_p;
    const char *m_end;

    [[noreturn]] void fail(const QString &message) const { fail(message, m_p); }
    [[noreturn]] void fail(const QString &message, const char *at) const
    {
        throw JsonSyntaxError(message, at - m_begin);
    }
    [[noreturn]] void unexpected() const
    {
        if (m_p == m_end)
            fail(QStringLiteral("unexpected end of input"));
        const uchar c = uchar(*m_p);
        if (c >= 0x20 && c < 0x7f)
            fail(QStringLiteral("unexpected character '%1'").arg(QLatin1Char(char(c))));
        fail(QStringLiteral("unexpected byte 0x%1").arg(c, 2, 16, QLatin1Char('0')));
    }

    void skipSpace()
    {
        while (m_p != m_end && (*m_p == ' ' || *m_p == '\n' || *m_p == '\r' || *m_p == '\t'))
            ++m_p;
    }

    void literal(const char *word, qsizetype n)
    {
        // The length is tested first so that memcmp does not read past the end. What follows the
        // word is the caller's concern: "truex" passes here and fails at the x.
        if (m_end - m_p < n || std::memcmp(m_p, word, size_t(n)) != 0)
            fail(QStringLiteral("invalid literal"));
        m_p += n;
    }

    // Expects the cursor on the first byte of a value, white space already skipped. depth is the
    // number of containers around the value, so one opened here lies a level deeper.
    JsonValue value(int depth)
    {
        if (m_p == m_end)
            unexpected();
        switch (*m_p) {
        case '{':
            return object(depth + 1);
        case '[':
            return array(depth + 1);
        case '"':
            return string();
        case 't':
            literal("true", 4);
            return true;
        case 'f':
            literal("false", 5);
            return false;
        case 'n':
            literal("null", 4);
            return nullptr;
        default:
            if (*m_p == '-' || (*m_p >= '0' && *m_p <= '9'))
                return number();
            unexpected();
        }
    }

    void enter(int depth) const
    {
        // The outermost container has depth 1, so 256 nested arrays pass and the 257th fails. This
        // bounds the recursion through value(), object() and array(), and with it the stack that
        // nested input can use.
        if (depth > Json::kMaxDepth)
            fail(QStringLiteral("nesting deeper than %1 levels").arg(Json::kMaxDepth));
    }

    JsonValue object(int depth)
    {
        enter(depth);
        ++m_p; // '{'
        JsonObject obj;
        skipSpace();
        if (m_p != m_end && *m_p == '}') {
            ++m_p;
            return obj;
        }
        // obj is new and shares its data with no one, so the list is filled directly, without
        // detach(). Repeated keys are let in for now; finish() merges them.
        JsonObject::Data &d = *obj.m_entries;
        while (true) {
            if (m_p == m_end || *m_p != '"') {
                // After the first member the loop comes round only behind a comma, so {"a":1,}
                // arrives here with the closing brace and is refused as an unexpected character.
                if (m_p != m_end && *m_p != '}')
                    fail(QStringLiteral("expected a string as object key"));
                unexpected();
            }
            QString key = string();
            skipSpace();
            if (m_p == m_end || *m_p != ':')
                fail(QStringLiteral("expected ':' after object key"));
            ++m_p;
            skipSpace();
            d.entries.emplaceBack(std::move(key), value(depth));
            if (!anotherMember('}', "object")) {
                finish(d);
                return obj;
            }
        }
    }

    // After a member: passes the ',' before another one and is true, or passes the container's
    // closing character and is false.
    bool anotherMember(char close, const char *container)
    {
        skipSpace();
        if (m_p == m_end)
            unexpected();
        if (*m_p == ',') {
            ++m_p;
            skipSpace();
            return true;
        }
        if (*m_p == close) {
            ++m_p;
            return false;
        }
        fail(QStringLiteral("expected ',' or '%1' in %2")
                 .arg(QString(QLatin1Char(close)), QLatin1String(container)));
    }

    // Applies JsonObject::insert's rule to the keys as read (a repeated key keeps its first
    // place and takes the last value), and builds the index of a large object in one go.
    static void finish(JsonObject::Data &d)
    {
        const qsizetype n = d.entries.size();
        QVarLengthArray<qsizetype, 16> repeated;
        // Up to 8 keys are compared pairwise. Stopping at the first match sends each repeat to the
        // earliest position: with keys a, b, a, a both later values go to entry 0 in turn, and
        // positions 2 and 3 are noted for removal.
        if (n <= JsonObject::kIndexFrom) {
            for (qsizetype j = 1; j < n; ++j) {
                for (qsizetype i = 0; i < j; ++i) {
                    if (d.entries[i].first == d.entries[j].first) {
                        d.entries[i].second = std::move(d.entries[j].second);
                        repeated.append(j);
                        break;
                    }
                }
            }
        } else {
            d.index.reserve(n);
            for (qsizetype j = 0; j < n; ++j) {
                // operator[] adds a missing key, so growth of the index tells a new key from a
                // repeated one without a second lookup. For a repeat, at already holds the
                // position of the first.
                const qsizetype before = d.index.size();
                qsizetype &at = d.index[d.entries[j].first];
                if (d.index.size() != before) {
                    at = j;
                } else {
                    d.entries[at].second = std::move(d.entries[j].second);
                    repeated.append(j);
                }
            }
        }
        if (repeated.isEmpty())
            return;
        // Rare: drop the repeats, then renumber what the index holds.
        for (qsizetype k = repeated.size() - 1; k >= 0; --k)
            d.entries.removeAt(repeated[k]);
        // Entries behind a removed one have moved up, so the old positions are void and the index
        // is built anew. Nine members with one repeat shrink to 8, and the index then stays empty,
        // as indexOf() expects of a small object.
        if (!d.index.isEmpty()) {
            d.index.clear();
            if (d.entries.size() > JsonObject::kIndexFrom) {
                for (qsizetype j = 0; j < d.entries.size(); ++j)
                    d.index.insert(d.entries[j].first, j);
            }
        }
    }

    JsonValue array(int depth)
    {
        enter(depth);
        ++m_p; // '['
        JsonArray arr;
        skipSpace();
        if (m_p != m_end && *m_p == ']') {
            ++m_p;
            return arr;
        }
        do
            arr.append(value(depth));
        while (anotherMember(']', "array"));
        return arr;
    }

    static int hexDigit(char c)
    {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }

    // Does not move the cursor. 00e9 gives 0, 0, 14 and then 14 * 16 + 9 = 233. The bound is the
    // end of the whole text; an escape cut short by the closing quote fails at that quote, which
    // is no hex digit.
    char16_t hex4(const char *at) const
    {
        if (m_end - at < 4)
            fail(QStringLiteral("incomplete \\u escape"), at);
        int v = 0;
        for (int i = 0; i < 4; ++i) {
            const int h = hexDigit(at[i]);
            if (h < 0)
                fail(QStringLiteral("invalid \\u escape"), at + i);
            v = v * 16 + h;
        }
        return char16_t(v);
    }

    // At the opening quote; leaves m_p after the closing one.
    QString string()
    {
        const char *start = ++m_p;
        const char *p = start;
        // Plain ASCII with no escape is by far the common case.
        while (p != m_end) {
            const uchar c = uchar(*p);
            if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80)
                break;
            ++p;
        }
        if (p != m_end && *p == '"') {
            m_p = p + 1;
            return QString::fromLatin1(start, p - start);
        }
        // Find the end first, so the result can be sized once: UTF-16 never needs more
        // code units than the UTF-8 and escapes it came from.
        const char *end = p;
        while (true) {
            if (end == m_end) {
                m_p = end;
                fail(QStringLiteral("unterminated string"));
            }
            if (*end == '"')
                break;
            // Steps over the escaped byte as well, so an escaped quote does not end the string. A
            // backslash at the very end of the text goes back to the unterminated check, so
            // decode() can count on a byte after each backslash.
            if (*end == '\\') {
                if (++end == m_end)
                    continue;
            }
            ++end;
        }
        QString out(end - start, Qt::Uninitialized);
        char16_t *o = reinterpret_cast<char16_t *>(out.data());
        for (const char *q = start; q != p; ++q)
            *o++ = char16_t(uchar(*q));
        p = decode(p, end, o);
        out.truncate(o - reinterpret_cast<char16_t *>(out.data()));
        m_p = end + 1;
        return out;
    }

    // Decodes [p, end) of a string body into o, validating escapes and UTF-8.
    const char *decode(const char *p, const char *end, char16_t *&o) const
    {
        while (p != end) {
            const uchar c = uchar(*p);
            if (c < 0x20)
                fail(QStringLiteral("control character in string"), p);
            if (c == '\\') {
                ++p;
                switch (*p) {
                case '"':
                    *o++ = u'"';
                    break;
                case '\\':
                    *o++ = u'\\';
                    break;
                case '/':
                    *o++ = u'/';
                    break;
                case 'b':
                    *o++ = u'\b';
                    break;
                case 'f':
                    *o++ = u'\f';
                    break;
                case 'n':
                    *o++ = u'\n';
                    break;
                case 'r':
                    *o++ = u'\r';
                    break;
                case 't':
                    *o++ = u'\t';
                    break;
                case 'u': {
                    const char16_t u = hex4(p + 1);
                    p += 4;
                    *o++ = u;
                    // A high surrogate followed by an escaped low one is one character; a
                    // lone surrogate is allowed by the grammar and kept as it is.
                    if (QChar::isHighSurrogate(u) && end - p >= 7 && p[1] == '\\' && p[2] == 'u') {
                        const char16_t low = hex4(p + 3);
                        if (QChar::isLowSurrogate(low)) {
                            *o++ = low;
                            p += 6;
                        }
                    }
                    break;
                }
                default:
                    fail(QStringLiteral("invalid escape"), p - 1);
                }
                ++p;
                continue;
            }
            if (c < 0x80) {
                *o++ = c;
                ++p;
                continue;
            }
            p = utf8(p, end, o);
        }
        return p;
    }

    // One multi-byte UTF-8 sequence, strictly: no overlong forms, no surrogates, <= U+10FFFF.
    const char *utf8(const char *p, const char *end, char16_t *&o) const
    {
        const uchar c = uchar(*p);
        int n;
        char32_t cp;
        char32_t min;
        // The lead byte gives the number of bytes to follow and the top bits. 0xc0 and 0xc1 could
        // start only overlong forms, and bytes above 0xf4 only values past U+10FFFF, so they fail
        // at once, as does a stray continuation byte.
        if (c >= 0xc2 && c <= 0xdf) {
            n = 1;
            cp = c & 0x1f;
            min = 0x80;
        } else if (c >= 0xe0 && c <= 0xef) {
            n = 2;
            cp = c & 0x0f;
            min = 0x800;
        } else if (c >= 0xf0 && c <= 0xf4) {
            n = 3;
            cp = c & 0x07;
            min = 0x10000;
        } else {
            fail(QStringLiteral("invalid UTF-8"), p);
        }
        if (end - p <= n)
            fail(QStringLiteral("invalid UTF-8"), p);
        for (int i = 1; i <= n; ++i) {
            const uchar t = uchar(p[i]);
            if ((t & 0xc0) != 0x80)
                fail(QStringLiteral("invalid UTF-8"), p);
            // Each following byte adds six bits: e2 82 ac gives 2, then 0x82, then 0x20ac.
            cp = (cp << 6) | (t & 0x3f);
        }
        // min catches overlong forms that the lead byte does not reveal: e0 80 80 decodes to 0,
        // below 0x800.
        if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
            fail(QStringLiteral("invalid UTF-8"), p);
        if (cp >= 0x10000) {
            *o++ = QChar::highSurrogate(cp);
            *o++ = QChar::lowSurrogate(cp);
        } else {
            *o++ = char16_t(cp);
        }
        return p + n + 1;
    }

    JsonValue number()
    {
        const char *start = m_p;
        const char *p = m_p;
        const bool negative = *p == '-';
        if (negative)
            ++p;
        if (p == m_end || *p < '0' || *p > '9') {
            m_p = p;
            fail(QStringLiteral("expected a digit"));
        }
        const char *intStart = p;
        quint64 mag = 0;
        bool overflow = false;
        if (*p == '0') {
            ++p;
        } else {
            while (p != m_end && *p >= '0' && *p <= '9') {
                const quint64 d = quint64(*p - '0');
                // Tested before multiplying, so mag does not wrap. Once overflow is set mag is no
                // longer used, but the digits are still walked to find the end of the number.
                if (mag > (std::numeric_limits<quint64>::max() - d) / 10)
                    overflow = true;
                else
                    mag = mag * 10 + d;
                ++p;
            }
        }
        const char *intEnd = p;
        bool fraction = false;
        if (p != m_end && *p == '.') {
            fraction = true;
            ++p;
            if (p == m_end || *p < '0' || *p > '9') {
                m_p = p;
                fail(QStringLiteral("expected a digit after '.'"));
            }
            while (p != m_end && *p >= '0' && *p <= '9')
                ++p;
        }
        bool exponent = false;
        if (p != m_end && (*p == 'e' || *p == 'E')) {
            exponent = true;
            ++p;
            if (p != m_end && (*p == '+' || *p == '-'))
                ++p;
            if (p == m_end || *p < '0' || *p > '9') {
                m_p = p;
                fail(QStringLiteral("expected a digit in the exponent"));
            }
            while (p != m_end && *p >= '0' && *p <= '9')
                ++p;
        }
        m_p = p;
        if (!fraction && !exponent && !overflow) {
            constexpr quint64 maxPositive = quint64(std::numeric_limits<qint64>::max());
            if (!negative && mag <= maxPositive)
                return qint64(mag);
            // The negative range reaches one further. For -9223372036854775808 mag is maxPositive
            // + 1, which qint64 cannot hold, so the minimum is returned without negating. The same
            // digits unsigned fall through and become a double. A plain -0 comes out as the
            // integer 0.
            if (negative && mag <= maxPositive + 1)
                return mag == maxPositive + 1 ? std::numeric_limits<qint64>::min() : -qint64(mag);
        }
        double d = 0;
        // std::from_chars ignores the locale, so the decimal separator is a dot everywhere. It
        // reports too large and too small numbers alike as out of range; magnitude() tells them
        // apart.
        const auto r = std::from_chars(start, p, d);
        if (r.ec == std::errc::result_out_of_range) {
            if (magnitude(intStart, intEnd, p) > 0)
                fail(QStringLiteral("number out of range"), start);
            d = negative ? -0.0 : 0.0; // too small for a double: it reads as zero
        } else if (r.ec != std::errc() || r.ptr != p) {
            fail(QStringLiteral("invalid number"), start);
        }
        return d;
    }

    // Rough decimal order of a number whose double conversion was out of range: positive means
    // too large, otherwise too small.
    static qint64 magnitude(const char *intStart, const char *intEnd, const char *end)
    {
        // Counts the digits before the point, or minus the zeros right after it when the integer
        // part is 0, and adds the exponent. 1e400 gives 1 + 400 = 401, too large; 0.001e-400 gives
        // -2 - 400 = -402, too small.
        qint64 order;
        const char *p = intEnd;
        if (intEnd - intStart > 1 || *intStart != '0') {
            order = intEnd - intStart;
        } else {
            order = 0;
            if (p != end && *p == '.') {
                ++p;
                while (p != end && *p == '0') {
                    --order;
                    ++p;
                }
            }
        }
        while (p != end && *p != 'e' && *p != 'E')
            ++p;
        if (p != end) {
            ++p;
            const bool neg = *p == '-';
            if (*p == '+' || *p == '-')
                ++p;
            qint64 e = 0;
            // Stops taking digits once e reaches a billion, so a long exponent cannot overflow
            // qint64. The bytes here are digits, as number() has checked the syntax.
            while (p != end && e < 1'000'000'000)
                e = e * 10 + (*p++ - '0');
            order += neg ? -e : e;
        }
        return order;
    }
};

JsonValue Json::parse(QByteArrayView utf8)
{
    return JsonReader(utf8).document();
}

// ---- Writing

namespace {

void writeString(QByteArray &out, const QString &s)
{
    static const char hex[] = "0123456789abcdef";
    out += '"';
    const char16_t *p = reinterpret_cast<const char16_t *>(s.constData());
    const char16_t *end = p + s.size();
    while (p != end) {
        const char16_t c = *p++;
        if (c < 0x80) {
            switch (c) {
            case u'"':
                out += "\\\"";
                break;
            case u'\\':
                out += "\\\\";
                break;
            case u'\b':
                out += "\\b";
                break;
            case u'\f':
                out += "\\f";
                break;
            case u'\n':
                out += "\\n";
                break;
            case u'\r':
                out += "\\r";
                break;
            case u'\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 0xf];
                } else {
                    out += char(c);
                }
            }
        } else if (c < 0x800) {
            out += char(0xc0 | (c >> 6));
            out += char(0x80 | (c & 0x3f));
        } else if (QChar::isHighSurrogate(c) && p != end && QChar::isLowSurrogate(*p)) {
            // Takes the low half along, so the next turn does not see it as a lone surrogate. d83d
            // de00 joins to U+1F600 and is written f0 9f 98 80.
            const char32_t cp = QChar::surrogateToUcs4(c, *p++);
            out += char(0xf0 | (cp >> 18));
            out += char(0x80 | ((cp >> 12) & 0x3f));
            out += char(0x80 | ((cp >> 6) & 0x3f));
            out += char(0x80 | (cp & 0x3f));
        } else if (QChar::isSurrogate(c)) {
            // A lone surrogate has no UTF-8 form; the escape keeps the text valid JSON.
            out += "\\u";
            out += hex[c >> 12];
            out += hex[(c >> 8) & 0xf];
            out += hex[(c >> 4) & 0xf];
            out += hex[c & 0xf];
        } else {
            out += char(0xe0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3f));
            out += char(0x80 | (c & 0x3f));
        }
    }
    out += '"';
}

void writeDouble(QByteArray &out, double d)
{
    if (!std::isfinite(d)) {
        out += "null"; // JSON has no form for these
        return;
    }
    char buf[32];
    // Without a format this gives the shortest text that reads back as the same double, at most 24
    // characters, so the buffer suffices. 1e21 becomes 1e+21 and, having an e, gets no .0 below.
    const auto r = std::to_chars(buf, buf + sizeof buf, d);
    out.append(buf, r.ptr - buf);
    // Keep it a double when read back: 2.0 must not turn into the integer 2.
    if (std::find_if(buf, r.ptr, [](char c) { return c == '.' || c == 'e'; }) == r.ptr)
        out += ".0";
}

void write(QByteArray &out, const JsonValue &v)
{
    // Applies no depth limit: kMaxDepth binds reading only, so a deeper tree built in code yields
    // text that parse() refuses.
    switch (v.type()) {
    case JsonValue::Type::Null:
        out += "null";
        break;
    case JsonValue::Type::Bool:
        out += v.toBool() ? "true" : "false";
        break;
    case JsonValue::Type::Integer:
        out += QByteArray::number(v.toInteger());
        break;
    case JsonValue::Type::Double:
        writeDouble(out, v.toDouble());
        break;
    case JsonValue::Type::String:
        writeString(out, v.toString());
        break;
    case JsonValue::Type::Array: {
        out += '[';
        bool first = true;
        for (const JsonValue &e : v.toArray()) {
            if (!first)
                out += ',';
            first = false;
            write(out, e);
        }
        out += ']';
        break;
    }
    case JsonValue::Type::Object: {
        out += '{';
        bool first = true;
        for (const JsonObject::Entry &e : v.toObject().entries()) {
            if (!first)
                out += ',';
            first = false;
            writeString(out, e.first);
            out += ':';
            write(out, e.second);
        }
        out += '}';
        break;
    }
    }
}

} // namespace

QByteArray Json::serialize(const JsonValue &value)
{
    QByteArray out;
    write(out, value);
    return out;
}
