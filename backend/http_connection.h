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
class HttpConnection : public QObject
{
    Q_OBJECT

public:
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

private:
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
};
