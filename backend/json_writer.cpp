/*
 * Builds JSON text by appending bytes, with envelope() using string() to quote its message.
 */
#include "json_writer.h"

#include <QString>

namespace JsonWriter {

QByteArray string(QStringView text)
{
    const QByteArray utf8 = text.toUtf8();
    QByteArray out;
    out.reserve(utf8.size() + 2);
    out += '"';
    for (const char c : utf8) {
        // As a signed char, a byte of a multi-byte UTF-8 character would be negative and be
        // escaped as a control character.
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (u < 0x20) {
                static const char hex[] = "0123456789abcdef";
                out += "\\u00";
                out += hex[u >> 4];
                out += hex[u & 0xf];
            } else {
                out += c;
            }
        }
    }
    out += '"';
    return out;
}

QByteArray envelope(int code, QStringView message, const QByteArray &data)
{
    QByteArray out;
    out.reserve(48 + message.size() + data.size());
    out += "{\"code\":";
    out += QByteArray::number(code);
    out += ",\"message\":";
    out += string(message);
    out += ",\"data\":";
    // Inserted as it is, neither checked nor escaped; empty data would leave the reply invalid
    // JSON.
    out += data;
    out += '}';
    return out;
}

} // namespace JsonWriter
