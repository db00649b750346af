// The scripted server itself: what other tests rely on when they script replies.
#include "scripted_server.h"
#include "tls_client.h"

#include <QDeadlineTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTest>

// Exercises ScriptedServer over real sockets, checking both the replies it sends and the requests
// it records. One test writes raw HTTP over TLS, so that it decides where a request is cut; the
// others send theirs through QNetworkAccessManager and clientRequest(). Each test builds its own
// server, so recorded requests and connection counts start from nothing. Server and client share a
// thread, so a test must wait with QTRY_ macros, QSignalSpy or qWait(), which let the server run.
class TestScriptedServer : public QObject
{
    Q_OBJECT

private slots:
    void pipelinedRequestsWithBodies();
    void unsetPathGets404();
    void holdAnswersWhenReleased();
    void neverAnswerAndCloseAfterRequest();
    void handlerComputesReply();
    void keepAliveReusesConnection();
};

// Reads from a raw socket until `count` complete responses (by Content-Length) have arrived.
static QList<QByteArray> readResponses(QTcpSocket &s, int count)
{
    // Holds what has arrived but is not yet returned, which may include the start of the next
    // response.
    QByteArray buf;
    QList<QByteArray> out;
    while (out.size() < count) {
        const qsizetype end = buf.indexOf("\r\n\r\n");
        if (end >= 0) {
            const QByteArray head = buf.left(end);
            const qsizetype cl = head.toLower().indexOf("content-length:");
            // The 15 skips "content-length:" itself. Without that header the body counts as empty,
            // so the response ends at its blank line.
            const qsizetype len
                = cl < 0 ? 0 : head.mid(cl + 15).split('\r').first().trimmed().toLongLong();
            // For a 40-byte head and the 7-byte body {"x":1} this needs 40 + 4 + 7 = 51 bytes;
            // with fewer it goes on to read more.
            if (buf.size() >= end + 4 + len) {
                out.append(buf.left(end + 4 + len));
                buf.remove(0, end + 4 + len);
                // Looks at the rest of the buffer before waiting again: both replies may have come
                // in one read, and then no more bytes would follow.
                continue;
            }
        }
        // The server runs on this thread: spin the event loop rather than block.
        QDeadlineTimer deadline(10000);
        // The 10 seconds apply to each wait, not to the whole call. When they run out the list is
        // shorter than count, so callers check its size first.
        while (s.bytesAvailable() == 0 && !deadline.hasExpired())
            QTest::qWait(10);
        if (s.bytesAvailable() == 0)
            break;
        buf += s.readAll();
    }
    return out;
}

void TestScriptedServer::pipelinedRequestsWithBodies()
{
    ScriptedServer server;
    QVERIFY(server.isListening());
    server.setJson("/a", R"({"x":1})");
    server.setJson("/b", R"({"y":2})", 201);

    QSslSocket s;
    QVERIFY(TlsClient::connect(s, server.port(), ControlAccess::identity().certificatePem));
    // Two requests in one write, the second split across two writes mid-body.
    s.write("POST /a?q=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nX-Test: one\r\n\r\nhello"
            "POST /b HTTP/1.1\r\nHost: x\r\ncontent-length: 6\r\n\r\nwor");
    s.flush();
    // Only "wor" of the second body's 6 bytes is out, so just the first request may be recorded: a
    // request counts once its body is whole.
    QTRY_COMPARE(server.requests().size(), 1);
    s.write("ld!");
    const QList<QByteArray> replies = readResponses(s, 2);
    QCOMPARE(replies.size(), 2);
    QVERIFY(replies[0].startsWith("HTTP/1.1 200 OK\r\n"));
    QVERIFY(replies[0].endsWith(R"({"x":1})"));
    QVERIFY(replies[1].startsWith("HTTP/1.1 201 Created\r\n"));
    QVERIFY(replies[1].endsWith(R"({"y":2})"));

    const auto reqs = server.requests();
    QCOMPARE(reqs.size(), 2);
    QCOMPARE(reqs[0].method, QByteArray("POST"));
    QCOMPARE(reqs[0].target, QByteArray("/a?q=1"));
    // target keeps the query and path() drops it; requestCount("/a") below counts by path too.
    QCOMPARE(reqs[0].path(), QByteArray("/a"));
    QCOMPARE(reqs[0].body, QByteArray("hello"));
    QCOMPARE(reqs[0].header("x-test"), QByteArray("one"));
    QVERIFY(!reqs[0].hasHeader("content-type"));
    QCOMPARE(reqs[1].body, QByteArray("world!"));
    QCOMPARE(server.requestCount("/a"), 1);
    QCOMPARE(server.requestCount("/b"), 1);
    server.clearRequests();
    QCOMPARE(server.requests().size(), 0);
}

void TestScriptedServer::unsetPathGets404()
{
    ScriptedServer server;
    QNetworkAccessManager nam;
    QNetworkReply *r = nam.get(server.clientRequest("nothing"));
    QSignalSpy done(r, &QNetworkReply::finished);
    QVERIFY(done.wait(10000));
    QCOMPARE(r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 404);
    r->deleteLater();
}

void TestScriptedServer::holdAnswersWhenReleased()
{
    ScriptedServer server;
    server.setJson("/slow", "{}");
    server.setBehaviour("/slow", ScriptedServer::Behaviour::Hold);
    QNetworkAccessManager nam;
    QNetworkReply *r = nam.get(server.clientRequest("slow"));
    QTRY_COMPARE(server.requestCount("/slow"), 1);
    // The server has already recorded the request, so the missing answer is due to Hold and not to
    // a request still on its way.
    QVERIFY(!r->isFinished());
    QSignalSpy done(r, &QNetworkReply::finished);
    server.setBehaviour("/slow", ScriptedServer::Behaviour::Reply);
    QVERIFY(done.wait(10000));
    QCOMPARE(r->error(), QNetworkReply::NoError);
    QCOMPARE(r->readAll(), QByteArray("{}"));
    r->deleteLater();
}

void TestScriptedServer::neverAnswerAndCloseAfterRequest()
{
    ScriptedServer server;
    server.setBehaviour("/never", ScriptedServer::Behaviour::NeverAnswer);
    server.setBehaviour("/close", ScriptedServer::Behaviour::CloseAfterRequest);
    QNetworkAccessManager nam;
    QNetworkRequest never = server.clientRequest("never");
    // Ends the wait on the client's side after 300 ms, as the server will not.
    never.setTransferTimeout(300);
    QNetworkReply *a = nam.get(never);
    QNetworkReply *b = nam.get(server.clientRequest("close"));
    QSignalSpy doneA(a, &QNetworkReply::finished);
    QSignalSpy doneB(b, &QNetworkReply::finished);
    // Either reply may finish while the other is waited for, and wait() only notices new signals,
    // so the count is looked at first.
    QVERIFY(doneB.count() > 0 || doneB.wait(10000));
    QCOMPARE(b->error(), QNetworkReply::RemoteHostClosedError);
    QVERIFY(doneA.count() > 0 || doneA.wait(10000));
    QCOMPARE(server.requestCount("/never"), 1);
    QCOMPARE(a->error(), QNetworkReply::OperationCanceledError); // the transfer time-out
    a->deleteLater();
    b->deleteLater();
}

void TestScriptedServer::handlerComputesReply()
{
    ScriptedServer server;
    server.setJson("/fixed", R"("fixed")");
    server.setHandler([](const ScriptedServer::Request &req) -> QByteArray {
        if (req.path() == "/echo")
            return ScriptedServer::httpResponse(200, "OK", "text/plain", req.method);
        // An empty result leaves the request to the scripted replies, which is how /fixed still
        // gets its JSON.
        return {};
    });
    QNetworkAccessManager nam;
    QNetworkReply *a = nam.get(server.clientRequest("echo"));
    QNetworkReply *b = nam.get(server.clientRequest("fixed"));
    QTRY_VERIFY(a->isFinished() && b->isFinished());
    QCOMPARE(a->readAll(), QByteArray("GET"));
    QCOMPARE(b->readAll(), QByteArray(R"("fixed")"));
    a->deleteLater();
    b->deleteLater();
}

void TestScriptedServer::keepAliveReusesConnection()
{
    ScriptedServer server;
    server.setJson("/k", "{}");
    QNetworkAccessManager nam;
    for (int i = 0; i < 3; ++i) {
        QNetworkReply *r = nam.get(server.clientRequest("k"));
        // Each request finishes before the next is sent. Requests in parallel could make the
        // manager open more connections, and the count of 1 below would not hold.
        QTRY_VERIFY(r->isFinished());
        QCOMPARE(r->error(), QNetworkReply::NoError);
        r->deleteLater();
    }
    QCOMPARE(server.requestCount("/k"), 3);
    QCOMPARE(server.connectionCount(), 1);
}

QTEST_GUILESS_MAIN(TestScriptedServer)
#include "tst_scripted_server.moc"
