#include "http_connection.h"

#include <QElapsedTimer>
#include <QScopeGuard>

namespace {

// Enough for one request of the largest size accepted; beyond it the kernel holds the client.
constexpr qint64 kSocketReadBuffer
    = HttpRequestParser::kMaxHeadBytes + HttpRequestParser::kMaxBodyBytes;
// A client that sends requests without reading the replies is not read further once this much
// of its replies waits to be sent.
constexpr qint64 kMaxUnsentReplies = 256 * 1024;
// A refused client may still be sending; reading on for a moment lets it see the reply
// instead of a reset.
constexpr int kLingerMs = 1000;

qint64 steadyNowMs()
{
    QElapsedTimer clock;
    clock.start();
    return clock.msecsSinceReference();
}

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 411:
        return "Length Required";
    case 413:
        return "Content Too Large";
    case 415:
        return "Unsupported Media Type";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 505:
        return "HTTP Version Not Supported";
    default:
        return "Unknown";
    }
}

} // namespace

HttpConnection::HttpConnection(
    QTcpSocket *socket, Handler handler, ErrorHandler errorHandler, QObject *parent)
    : QObject(parent)
    , m_socket(socket)
    , m_handler(std::move(handler))
    , m_errorHandler(std::move(errorHandler))
{
    m_socket->setParent(this);
    m_socket->setReadBufferSize(kSocketReadBuffer);
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    m_lingerTimer.setSingleShot(true);
    connect(&m_lingerTimer, &QTimer::timeout, m_socket, &QTcpSocket::disconnectFromHost);
    m_deadline.setSingleShot(true);
    connect(&m_deadline, &QTimer::timeout, this, &HttpConnection::drop);
    startWaiting(Wait::Request);
    connect(m_socket, &QTcpSocket::readyRead, this, &HttpConnection::readInput);
    connect(m_socket, &QTcpSocket::bytesWritten, this, [this] {
        if (m_stalled && m_socket->bytesToWrite() < kMaxUnsentReplies) {
            m_stalled = false;
            readInput();
        }
    });
    connect(m_socket, &QTcpSocket::disconnected, this, &QObject::deleteLater);
    connect(m_socket, &QTcpSocket::errorOccurred, this, [this] {
        if (m_socket->state() == QAbstractSocket::UnconnectedState)
            deleteLater();
    });
    if (m_socket->bytesAvailable() > 0)
        QMetaObject::invokeMethod(this, &HttpConnection::readInput, Qt::QueuedConnection);
}

void HttpConnection::readInput()
{
    if (m_closing) {
        m_socket->readAll(); // discarded while lingering
        return;
    }
    if (m_awaitingReply)
        return; // read once the reply is out
    // Only as much as one request can hold, so the parser's buffer stays bounded too.
    const qint64 room = kSocketReadBuffer - m_parser.bufferedBytes();
    if (room > 0)
        m_parser.feed(m_socket->read(qMin(room, m_socket->bytesAvailable())));
    // The first byte of the next request starts its clock; later bytes do not extend it.
    if (m_wait == Wait::Idle && m_parser.bufferedBytes() > 0)
        startWaiting(Wait::Request);
    processBuffered();
}

void HttpConnection::processBuffered()
{
    m_processing = true;
    const auto done = qScopeGuard([this] { m_processing = false; });
    while (!m_awaitingReply && !m_closing) {
        if (m_socket->bytesToWrite() >= kMaxUnsentReplies) {
            m_stalled = true; // bytesWritten resumes
            return;
        }
        HttpRequest request;
        HttpParseError error;
        switch (m_parser.next(&request, &error)) {
        case HttpRequestParser::Result::NeedMore:
            if (m_socket->bytesAvailable() > 0 && m_parser.bufferedBytes() < kSocketReadBuffer) {
                m_parser.feed(m_socket->read(qMin(
                    m_socket->bytesAvailable(), kSocketReadBuffer - m_parser.bufferedBytes())));
                continue;
            }
            return;
        case HttpRequestParser::Result::Error:
            m_errorHandler(this, error);
            return;
        case HttpRequestParser::Result::Request:
            m_awaitingReply = true;
            startWaiting(Wait::Serving);
            m_keepAlive = request.keepAlive;
            m_http10 = request.minorVersion == 0;
            m_handler(this, request);
            break;
        }
    }
}

void HttpConnection::reply(
    int status, const QByteArray &json, const QList<QByteArray> &extraHeaders)
{
    if (!m_awaitingReply || m_closing)
        return;
    m_awaitingReply = false;
    write(status, json, extraHeaders, !m_keepAlive);
    if (m_closing) {
        startWaiting(Wait::Closing);
        m_socket->disconnectFromHost(); // the request was read whole: nothing left unread
        return;
    }
    startWaiting(m_parser.bufferedBytes() > 0 || m_socket->bytesAvailable() > 0 ? Wait::Request
                                                                                : Wait::Idle);
    if (!m_processing) {
        // A later reply: read on from the event loop, not from inside the code that replied.
        QMetaObject::invokeMethod(this, &HttpConnection::readInput, Qt::QueuedConnection);
    }
}

void HttpConnection::replyAndClose(int status, const QByteArray &json)
{
    if (m_closing)
        return;
    m_awaitingReply = false;
    startWaiting(Wait::Closing);
    write(status, json, {}, true);
    linger();
}

void HttpConnection::drop()
{
    m_deadline.stop();
    m_lingerTimer.stop();
    m_closing = true;
    m_awaitingReply = false;
    m_socket->abort();
    deleteLater();
}

void HttpConnection::startWaiting(Wait wait)
{
    m_wait = wait;
    m_waitingSinceMs = steadyNowMs();
    switch (wait) {
    case Wait::Request:
        m_deadline.start(kRequestTimeoutMs);
        break;
    case Wait::Idle:
        m_deadline.start(kIdleTimeoutMs);
        break;
    case Wait::Serving:
    case Wait::Closing: // the linger timer ends it
        m_deadline.stop();
        break;
    }
}

void HttpConnection::write(
    int status, const QByteArray &json, const QList<QByteArray> &extraHeaders, bool close)
{
    QByteArray out;
    out.reserve(160 + json.size());
    out += "HTTP/1.1 ";
    out += QByteArray::number(status);
    out += ' ';
    out += reasonPhrase(status);
    out += "\r\nContent-Type: application/json\r\nContent-Length: ";
    out += QByteArray::number(json.size());
    out += "\r\nCache-Control: no-store\r\n";
    for (const QByteArray &header : extraHeaders) {
        out += header;
        out += "\r\n";
    }
    if (close)
        out += "Connection: close\r\n";
    else if (m_http10)
        out += "Connection: keep-alive\r\n"; // an HTTP/1.0 client closes without it
    out += "\r\n";
    out += json;
    m_socket->write(out);
    m_socket->flush(); // now, not on the next turn of the event loop
    m_closing = close;
}

void HttpConnection::linger()
{
    // Closing now, with unread input, would reset the connection and could lose the reply at the
    // peer. Keep reading and discarding until the peer closes, or close after a moment.
    m_socket->readAll();
    m_lingerTimer.start(kLingerMs);
}
