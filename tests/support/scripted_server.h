#pragma once

// A scripted HTTP/1.1 server on 127.0.0.1 for tests: it answers each path with exactly the
// bytes a case needs, records every request it receives, and can hold, swallow or cut off
// requests. It speaks TLS with the key pair the app made for its backend, as that backend
// does, so the app's client trusts it. Header-only, no Q_OBJECT; runs on the thread's event loop.
//
//   ScriptedServer server;                       // listens at once on an ephemeral port
//   QVERIFY(server.isListening());
//   server.setJson("/host/status", R"({"code":2000,"message":"ok","data":{"status":0}})");
//   api = makeHostApi(&nam, server.baseUrl());     // "https://127.0.0.1:<port>/"
//   ...
//   QCOMPARE(server.requestCount("/host/status"), 1);
//
// How a request is answered (path = request target without the query):
//   1. the path's behaviour: Hold keeps it (and everything after it on that connection) waiting
//      until the path's behaviour is changed; NeverAnswer swallows it and leaves the connection
//      open and silent for good; CloseAfterRequest closes the connection once it is read;
//      ReplyAndClose answers as below and then closes (a reply cut short stays cut short);
//   2. else the handler, when one is set and it returns non-empty bytes;
//   3. else the raw reply set for the path;
//   4. else a 404 with an empty body.
// Requests may arrive pipelined or over kept-alive connections; bodies are read by
// Content-Length (chunked request bodies are not supported). Requests are recorded as soon as
// they are complete, whatever the behaviour.

#include "api/control_access.h"
#include "common/tls_server.h"

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QNetworkRequest>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>
#include <functional>

class ScriptedServer : public QObject
{
public:
    struct Request
    {
        QByteArray method;
        QByteArray target;
        QList<QPair<QByteArray, QByteArray>> headers; // as received, in order
        QByteArray body;

        // The first header of that name (case-insensitive), or a null QByteArray.
        [[nodiscard]] QByteArray header(const QByteArray &name) const
        {
            for (const auto &h : headers) {
                if (h.first.compare(name, Qt::CaseInsensitive) == 0)
                    return h.second;
            }
            return {};
        }
        [[nodiscard]] bool hasHeader(const QByteArray &name) const
        {
            for (const auto &h : headers) {
                if (h.first.compare(name, Qt::CaseInsensitive) == 0)
                    return true;
            }
            return false;
        }
        [[nodiscard]] QByteArray path() const
        {
            const qsizetype q = target.indexOf('?');
            return q < 0 ? target : target.left(q);
        }
    };

    enum class Behaviour { Reply, Hold, NeverAnswer, CloseAfterRequest, ReplyAndClose };

    // Port 0 picks an ephemeral port; a fixed one serves as a stand-in for a real service.
    explicit ScriptedServer(QObject *parent = nullptr, quint16 port = 0)
        : QObject(parent)
    {
        // The app's current key pair at every connection, so that a test that renews it
        // meanwhile is still trusted.
        m_server.setSslConfigurationSource(
            [] { return ControlAccess::identity().serverConfiguration(); });
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] { acceptAll(); });
        m_server.listen(QHostAddress::LocalHost, port);
    }
    ~ScriptedServer() override
    {
        m_server.close();
        for (const QPointer<QTcpSocket> &s : std::as_const(m_sockets)) {
            if (s)
                s->abort();
        }
    }

    [[nodiscard]] bool isListening() const { return m_server.isListening(); }
    [[nodiscard]] quint16 port() const { return m_server.serverPort(); }
    [[nodiscard]] QString baseUrl() const
    {
        return QStringLiteral("https://127.0.0.1:%1/").arg(port());
    }

    // A request for path here, trusting this server's certificate as the app's client does.
    [[nodiscard]] QNetworkRequest clientRequest(const QString &path) const
    {
        QNetworkRequest request(QUrl(baseUrl() + path));
        request.setSslConfiguration(
            ControlIdentity::pinnedConfiguration(ControlAccess::identity().certificatePem));
        return request;
    }

    // A TCP port on 127.0.0.1 that nothing listened on a moment ago.
    [[nodiscard]] static quint16 unusedPort()
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        const quint16 p = probe.serverPort();
        probe.close();
        return p;
    }

    // A complete response with Content-Length and "Connection: keep-alive". An empty
    // contentType leaves the Content-Type header out.
    [[nodiscard]] static QByteArray httpResponse(
        int status, const QByteArray &reason, const QByteArray &contentType, const QByteArray &body)
    {
        QByteArray r = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason + "\r\n";
        if (!contentType.isEmpty())
            r += "Content-Type: " + contentType + "\r\n";
        r += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
        r += "Connection: keep-alive\r\n\r\n";
        r += body;
        return r;
    }

    // Exactly these bytes for every request to path.
    void setRaw(const QByteArray &path, const QByteArray &rawResponse)
    {
        m_raw.insert(path, rawResponse);
    }
    void setJson(const QByteArray &path, const QByteArray &body, int status = 200,
        const QByteArray &contentType = "application/json")
    {
        setRaw(path, httpResponse(status, reasonFor(status), contentType, body));
    }
    // Changing a path away from Hold answers the requests it held.
    void setBehaviour(const QByteArray &path, Behaviour b)
    {
        if (b == Behaviour::Reply)
            m_behaviour.remove(path);
        else
            m_behaviour.insert(path, b);
        serveAll();
    }
    void setHandler(std::function<QByteArray(const Request &)> handler)
    {
        m_handler = std::move(handler);
    }
    // Called for every complete request as it arrives, before it is answered.
    void setOnRequest(std::function<void(const Request &)> onRequest)
    {
        m_onRequest = std::move(onRequest);
    }

    [[nodiscard]] QList<Request> requests() const { return m_requests; }
    [[nodiscard]] int requestCount(const QByteArray &path) const
    {
        int n = 0;
        for (const Request &r : m_requests)
            n += r.path() == path ? 1 : 0;
        return n;
    }
    // The last request to path; QVERIFY(requestCount(path) > 0) first.
    [[nodiscard]] Request lastRequest(const QByteArray &path) const
    {
        for (auto it = m_requests.crbegin(); it != m_requests.crend(); ++it) {
            if (it->path() == path)
                return *it;
        }
        return {};
    }
    void clearRequests() { m_requests.clear(); }
    // Connections accepted so far, and those still open.
    [[nodiscard]] int connectionCount() const { return m_connectionCount; }
    [[nodiscard]] int openConnectionCount() const { return int(m_connections.size()); }

    [[nodiscard]] static QByteArray reasonFor(int status)
    {
        switch (status) {
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 204:
            return "No Content";
        case 301:
            return "Moved Permanently";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
        }
    }

private:
    struct Connection
    {
        QByteArray buffer;
        QList<Request> pending; // complete, not yet answered, in arrival order
        bool silent = false; // a NeverAnswer request stopped this connection
    };

    void acceptAll()
    {
        while (QTcpSocket *s = m_server.nextPendingConnection()) {
            ++m_connectionCount;
            s->setParent(this);
            m_sockets.append(s);
            m_connections.insert(s, Connection {});
            QObject::connect(s, &QTcpSocket::readyRead, this, [this, s] { readFrom(s); });
            QObject::connect(s, &QTcpSocket::disconnected, this, [this, s] {
                m_connections.remove(s);
                s->deleteLater();
            });
            if (s->bytesAvailable() > 0)
                readFrom(s);
        }
    }

    void readFrom(QTcpSocket *s)
    {
        auto it = m_connections.find(s);
        if (it == m_connections.end())
            return;
        it->buffer += s->readAll();
        while (true) {
            const qsizetype end = it->buffer.indexOf("\r\n\r\n");
            if (end < 0)
                break;
            Request req;
            const QList<QByteArray> lines = it->buffer.left(end).split('\n');
            const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
            req.method = first.value(0);
            req.target = first.value(1);
            qsizetype length = 0;
            for (qsizetype i = 1; i < lines.size(); ++i) {
                const QByteArray line = lines[i].trimmed();
                const qsizetype colon = line.indexOf(':');
                if (colon <= 0)
                    continue;
                const QByteArray name = line.left(colon).trimmed();
                const QByteArray value = line.mid(colon + 1).trimmed();
                req.headers.append({name, value});
                if (name.compare("content-length", Qt::CaseInsensitive) == 0)
                    length = value.toLongLong();
            }
            if (it->buffer.size() < end + 4 + length)
                break; // body not complete yet
            req.body = it->buffer.mid(end + 4, length);
            it->buffer.remove(0, end + 4 + length);
            m_requests.append(req);
            it->pending.append(req);
            if (m_onRequest)
                m_onRequest(req);
            // The callback may have changed behaviours or closed things.
            it = m_connections.find(s);
            if (it == m_connections.end())
                return;
        }
        serve(s);
    }

    void serveAll()
    {
        const QList<QTcpSocket *> sockets = m_connections.keys();
        for (QTcpSocket *s : sockets)
            serve(s);
    }

    // Answers the connection's pending requests in order until one must wait.
    void serve(QTcpSocket *s)
    {
        auto it = m_connections.find(s);
        while (it != m_connections.end() && !it->silent && !it->pending.isEmpty()) {
            const Request req = it->pending.first();
            const Behaviour b = m_behaviour.value(req.path(), Behaviour::Reply);
            if (b == Behaviour::Hold)
                return;
            it->pending.removeFirst();
            if (b == Behaviour::NeverAnswer) {
                it->silent = true;
                return;
            }
            if (b == Behaviour::CloseAfterRequest) {
                m_connections.erase(it);
                s->disconnectFromHost();
                return;
            }
            QByteArray reply;
            if (m_handler)
                reply = m_handler(req);
            if (reply.isEmpty())
                reply = m_raw.value(req.path(), httpResponse(404, "Not Found", {}, {}));
            s->write(reply);
            if (b == Behaviour::ReplyAndClose) {
                m_connections.remove(s);
                s->disconnectFromHost();
                return;
            }
            it = m_connections.find(s);
        }
    }

    TlsServer m_server;
    QList<QPointer<QTcpSocket>> m_sockets;
    QHash<QTcpSocket *, Connection> m_connections;
    QHash<QByteArray, QByteArray> m_raw;
    QHash<QByteArray, Behaviour> m_behaviour;
    std::function<QByteArray(const Request &)> m_handler;
    std::function<void(const Request &)> m_onRequest;
    QList<Request> m_requests;
    int m_connectionCount = 0;
};
