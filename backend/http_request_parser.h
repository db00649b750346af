#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

// One HTTP/1.x request as read from a connection. Header names are lower case, values trimmed.
struct HttpRequest
{
    QByteArray method;
    QByteArray target; // as sent, query included
    QByteArray path; // the target up to '?'
    int minorVersion = 1;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    bool keepAlive = true;

    [[nodiscard]] QList<QByteArray> values(QByteArrayView name) const;
    [[nodiscard]] bool hasHeader(QByteArrayView name) const { return !values(name).isEmpty(); }
};

// Why a request could not be read; the connection answers with this status and then closes.
struct HttpParseError
{
    int status = 400;
    QString reason;
};

// Reads requests from the bytes of one connection, strictly and with fixed limits: a request head
// over kMaxHeadBytes, a body announced over kMaxBodyBytes or a chunked body is refused as soon as
// its head is complete, before any body byte is kept.
class HttpRequestParser
{
public:
    static constexpr qsizetype kMaxHeadBytes = 16 * 1024;
    static constexpr qsizetype kMaxBodyBytes = 64 * 1024;

    enum class Result { NeedMore, Request, Error };

    void feed(QByteArrayView bytes) { m_buffer.append(bytes.data(), bytes.size()); }

    // Takes the next complete request out of the bytes fed so far. After Error the parser stays
    // failed: the stream cannot be framed any more.
    Result next(HttpRequest *request, HttpParseError *error);

    [[nodiscard]] qsizetype bufferedBytes() const { return m_buffer.size(); }

private:
    Result fail(HttpParseError *error, int status, QString reason);
    bool parseHead(QByteArrayView head, HttpParseError *error);

    QByteArray m_buffer;
    qsizetype m_scanned = 0; // bytes of the head already searched for its end
    bool m_inBody = false;
    bool m_failed = false;
    qsizetype m_bodyLength = 0;
    HttpRequest m_current;
};
