#pragma once

#include "http_request_parser.h"

#include <QObject>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include <functional>

// One client connection: reads requests one at a time and writes each reply in order. The next
// request is read only after the current one has its reply, which may come later (a start waits
// for its password hash); meanwhile the socket's bounded read buffer holds the client back.
// A request must arrive whole within kRequestTimeoutMs of its first byte (the first request
// within that time of the connection's start), and a connection between requests is closed
// after kIdleTimeoutMs, so that slow and idle callers cannot hold the service's connections.
class HttpConnection : public QObject
{
    Q_OBJECT

public:
    static constexpr int kRequestTimeoutMs = 10'000;
    static constexpr int kIdleTimeoutMs = 60'000;

    using Handler = std::function<void(HttpConnection *, const HttpRequest &)>;
    // Told when a request cannot be read; the connection answers it and closes.
    using ErrorHandler = std::function<void(HttpConnection *, const HttpParseError &)>;

    HttpConnection(
        QTcpSocket *socket, Handler handler, ErrorHandler errorHandler, QObject *parent = nullptr);

    // Answers the request being handled. extraHeaders are complete lines without CRLF.
    void reply(int status, const QByteArray &json, const QList<QByteArray> &extraHeaders = {});

    // Answers and closes, as after a request that could not be read.
    void replyAndClose(int status, const QByteArray &json);

    [[nodiscard]] bool isAwaitingReply() const { return m_awaitingReply; }

    // Idle, or waiting for the rest of a request (not being served), since this steady clock
    // reading (QElapsedTimer's reference, in ms).
    [[nodiscard]] bool isWaiting() const { return !m_awaitingReply; }
    [[nodiscard]] qint64 waitingSinceMs() const { return m_waitingSinceMs; }

    // Closes at once, without a reply, and goes away.
    void drop();

private:
    enum class Wait { Request, Idle, Serving, Closing };
    void startWaiting(Wait wait);

    void readInput();
    void processBuffered();
    void write(
        int status, const QByteArray &json, const QList<QByteArray> &extraHeaders, bool close);
    void linger();

    QTcpSocket *m_socket;
    Handler m_handler;
    ErrorHandler m_errorHandler;
    HttpRequestParser m_parser;
    bool m_awaitingReply = false;
    bool m_keepAlive = true;
    bool m_http10 = false;
    bool m_processing = false; // inside processBuffered(), which reads on by itself
    bool m_closing = false;
    bool m_stalled = false; // replies pile up unsent: input waits
    QTimer m_lingerTimer;
    QTimer m_deadline;
    Wait m_wait = Wait::Request;
    qint64 m_waitingSinceMs = 0;
};
