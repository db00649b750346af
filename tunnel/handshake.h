#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

// The one JSON line a tunnel client sends first, and the one line the host answers.
namespace Handshake {

inline constexpr qsizetype kMaxLineBytes = 4096; // the newline included
inline constexpr int kTimeoutMs = 5000;
inline constexpr int kSuccess = 2000;
inline constexpr int kMalformed = 4000;
inline constexpr int kUnauthorized = 4010;
inline constexpr int kTooManyAttempts = 4290;
inline constexpr int kTargetUnreachable = 5020;

struct Hello
{
    QString peerID;
    QString authorization;
    QString clientID;
};

struct Reply
{
    int code = 0;
    QString message;
};

// Both parsers take the line without its newline and return an error text on failure.
struct ParsedHello
{
    std::optional<Hello> hello;
    QString error;
};
[[nodiscard]] ParsedHello parseHello(QByteArrayView line);
[[nodiscard]] QByteArray encodeHello(const Hello &hello); // ends with '\n'

struct ParsedReply
{
    std::optional<Reply> reply;
    QString error;
};
[[nodiscard]] ParsedReply parseReply(QByteArrayView line);
[[nodiscard]] QByteArray encodeReply(const Reply &reply); // ends with '\n'

// "host:port" with a port of 1..65535; false when the text is not of that shape.
[[nodiscard]] bool splitAddress(const QString &text, QString *host, quint16 *port);

} // namespace Handshake
