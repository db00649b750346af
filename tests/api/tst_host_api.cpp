// HttpHostApi against real servers on loopback: the requests it sends, the replies it reads, and
// how each way of failing reaches the caller.
#include "api/control_access.h"
#include "api/decoding_error.h"
#include "api/http_host_api.h"
#include "api/transport_error.h"
#include "scripted_server.h"
#include "task_runner.h"

#include <QNetworkReply>
#include <QTest>

using namespace std::chrono_literals;

namespace {

// The outcome of one operation as text: the record's JSON, "decoding: <text>", or
// "transport: <text form>".
template<typename T>
QString describe(const Outcome<T> &o)
{
    // The order of the checks fixes the text: an unfinished operation is named before value or
    // error is looked at, so a hang shows up as its own mismatch and not as an empty failure.
    if (!o.done)
        return QStringLiteral("did not finish");
    // The record is written by the ordered codec, so a comparison with this text checks the key
    // order as well as the values.
    if (o.value)
        return QString::fromUtf8(Json::serialize(o.value->toJson()));
    if (auto d = o.template errorAs<DecodingError>())
        return QStringLiteral("decoding: ") + d->toString();
    if (auto t = o.template errorAs<TransportError>())
        return QStringLiteral("transport: ") + t->toString();
    // No table in these tests expects this prefix, so an error of some other type always fails the
    // comparison, with its text in the output.
    return QStringLiteral("other: ") + failureText(o.error);
}

// Runs operation number op (the order of the operations table) and describes the outcome.
QString runOp(HostApi &api, int op)
{
    // The numbers are shared with operations_data, neverAnswersTimesOut_data and
    // nothingListening_data. The default branch takes 4 and also every unlisted number, so a
    // mistyped row would quietly run getHostSelf.
    switch (op) {
    case 0:
        return describe(runTask(api.getHostStatus()));
    case 1:
        // The three values fill peerID, password and authorization in that order. operations()
        // compares the sent body with these same literals, so both places must change together.
        return describe(runTask(api.startHost(
            {QStringLiteral("peer"), QStringLiteral("secret"), QStringLiteral("123456")})));
    case 2:
        return describe(runTask(api.stopHost()));
    case 3:
        return describe(runTask(api.getClientInfo()));
    default:
        return describe(runTask(api.getHostSelf()));
    }
}

// Unwraps the TransportError for tests that go on to look into it. QVERIFY cannot be used here
// because it returns without a value, so a wrong outcome ends the whole program through qFatal and
// the remaining tests do not run.
template<typename T>
TransportError expectTransport(const Outcome<T> &o)
{
    if (!o.done)
        qFatal("operation did not finish");
    if (auto t = o.template errorAs<TransportError>())
        return *t;
    // qFatal does not return, which is why no return statement follows it. The description tells
    // whether a record, a decoding error or something else came instead.
    qFatal("expected a TransportError, got: %s", qPrintable(describe(o)));
}

} // namespace

// QTest runs the private slots in the order they are declared. A slot ending in _data fills the
// table for the slot of the same name, which then runs once for each row with a fresh server and a
// fresh HttpHostApi.
class TestHostApi : public QObject
{
    Q_OBJECT

private slots:
    void operations_data();
    void operations();
    void startHostBodyBytes();
    void contentTypes_data();
    void contentTypes();
    void badResponse404();
    void badResponses_data();
    void badResponses();
    void brokenConnections_data();
    void brokenConnections();
    void closeAfterAccept();
    void neverAnswersTimesOut_data();
    void neverAnswersTimesOut();
    void connectNeverCompletes();
    void abortIsCancelled();
    void nothingListening_data();
    void nothingListening();
    void concurrentAndKeptAlive();
    void clientGone();

private:
    // Shared by most tests, so its connection handling carries over from one test to the next.
    // abortIsCancelled and clientGone create their own manager, because the first aborts every
    // reply it finds and the second deletes the manager.
    QNetworkAccessManager m_nam;
};

// The expected text repeats the reply exactly: the body is decoded into a record, turned back into
// JSON and must come out unchanged.
void TestHostApi::operations_data()
{
    QTest::addColumn<int>("op");
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("expected");
    QTest::newRow("getHostStatus")
        << 0 << QByteArray("GET") << QByteArray("/host/status")
        << QByteArray(R"({"code":2000,"message":"ok","data":{"status":0}})")
        << R"({"code":2000,"message":"ok","data":{"status":0}})";
    QTest::newRow("startHost") << 1 << QByteArray("POST") << QByteArray("/host/start")
                               << QByteArray(R"({"code":2000,"message":"started","data":{}})")
                               << R"({"code":2000,"message":"started","data":{}})";
    // A code other than 2000 inside the body is no failure at this level. The expected outcome is
    // the record itself, and it is left to the caller to look at the code.
    QTest::newRow("stopHost") << 2 << QByteArray("POST") << QByteArray("/host/stop")
                              << QByteArray(R"({"code":5001,"message":"not running","data":{}})")
                              << R"({"code":5001,"message":"not running","data":{}})";
    // The keys "b" and "a" are deliberately out of alphabetical order, so sorting them anywhere on
    // the way through the record would fail this row.
    QTest::newRow("getClientInfo")
        << 3 << QByteArray("GET") << QByteArray("/host/clientInfo")
        << QByteArray(R"({"code":2000,"message":"","data":{"clients":{"b":2,"a":1}}})")
        << R"({"code":2000,"message":"","data":{"clients":{"b":2,"a":1}}})";
    QTest::newRow("getHostSelf")
        << 4 << QByteArray("GET") << QByteArray("/host/self")
        << QByteArray(R"({"code":2000,"message":"","data":{"selfPeerID":"987 654 321"}})")
        << R"({"code":2000,"message":"","data":{"selfPeerID":"987 654 321"}})";
}

// Runs one operation against a server that knows only the row's path, then checks the outcome
// first and the recorded request afterwards. A request to a wrong path would get a 404 and already
// fail at the outcome.
void TestHostApi::operations()
{
    QFETCH(int, op);
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, reply);
    QFETCH(QString, expected);
    ScriptedServer server;
    QVERIFY(server.isListening());
    server.setJson(path, reply);
    HttpHostApi api(&m_nam, server.baseUrl());

    QCOMPARE(runOp(api, op), expected);
    // Exactly one request also rules out a silent retry or a preliminary request.
    QCOMPARE(server.requests().size(), 1);
    const ScriptedServer::Request req = server.requests().first();
    QCOMPARE(req.method, method);
    QCOMPARE(req.target, path); // the path exactly: one slash, no query
    // The port belongs in the Host header because the server does not listen on the default port
    // of its scheme.
    QCOMPARE(req.header("host"), "127.0.0.1:" + QByteArray::number(server.port()));
    // The control secret rides on every request.
    QCOMPARE(req.header("authorization"), "Bearer " + ControlAccess::secret());
    // The comparison above takes the secret from the same function on both sides, so it would also
    // hold for an empty secret. The length check closes that gap.
    QCOMPARE(ControlAccess::secret().size(), 64);
    // Only startHost carries a body. stopHost is a POST as well, but it must go out with no body
    // and with neither a Content-Type nor a Content-Length header, just like the GET requests.
    if (op == 1) {
        QCOMPARE(req.header("content-type"), QByteArray("application/json"));
        QCOMPARE(req.header("content-length"), QByteArray::number(req.body.size()));
        // The body is compared as bytes, so the key order and the absence of white space are part
        // of what is checked.
        QCOMPARE(req.body,
            QByteArray(R"({"peerID":"peer","password":"secret","authorization":"123456"})"));
    } else {
        QVERIFY2(!req.hasHeader("content-type"), req.header("content-type").constData());
        QVERIFY(req.body.isEmpty());
        QVERIFY2(!req.hasHeader("content-length"), req.header("content-length").constData());
    }
}

// Sends text that needs care in JSON and compares the raw bytes that reach the server. The plain
// ASCII values in operations() could not show a wrong encoding, a missing escape or a length
// counted in characters.
void TestHostApi::startHostBodyBytes()
{
    ScriptedServer server;
    server.setJson("/host/start", R"({"code":2000,"message":"ok","data":{}})");
    HttpHostApi api(&m_nam, server.baseUrl());
    // The first field has two-byte characters, the second a quote, a backslash and a newline that
    // must be escaped, and the third a character outside the basic plane, which takes four bytes
    // in UTF-8 and two units in a QString.
    const HostStartRequest request {QString::fromUtf8("p\xc3\xa9\xc3\xa9r"),
        QStringLiteral("a\"b\\c\n"), QString::fromUtf8("\xf0\x9f\x94\x91")};
    const auto o = runTask(api.startHost(request));
    QVERIFY2(o.value, qPrintable(describe(o)));
    const ScriptedServer::Request req = server.lastRequest("/host/start");
    const QByteArray expected
        = "{\"peerID\":\"p\xc3\xa9\xc3\xa9r\",\"password\":\"a\\\"b\\\\c\\n\","
          "\"authorization\":\"\xf0\x9f\x94\x91\"}";
    QCOMPARE(req.body, expected);
    // The length counts bytes of the UTF-8, not characters.
    QCOMPARE(req.header("content-length"), QByteArray::number(expected.size()));
    QCOMPARE(req.header("content-type"), QByteArray("application/json"));
}

// The content type decides whether the body is parsed as JSON or taken as a string. Only then
// comes the check for an object, and after that the decoding into the record. Each stage has its
// own form of failure in the rows.
void TestHostApi::contentTypes_data()
{
    // Every row is the reply to getHostSelf; the expected outcome is a prefix of its description.
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("expected");
    const QByteArray ok = R"({"code":2000,"message":"ok","data":{"selfPeerID":"me"}})";
    const QString record = R"({"code":2000,"message":"ok","data":{"selfPeerID":"me"}})";
    // An unknown transport error has no message, which prints as "null". The text after "Error: "
    // belongs to the cause.
    const QString unknown = QStringLiteral("transport: TransportError [unknown]: null\nError: ");
    const QString noBody = QStringLiteral(
        "decoding: The reply has no body (or a JSON null); expected a JSON object.");
    QTest::newRow("application/json") << QByteArray("application/json") << ok << record;
    QTest::newRow("with charset") << QByteArray("application/json; charset=utf-8") << ok << record;
    QTest::newRow("text/json") << QByteArray("text/json") << ok << record;
    QTest::newRow("problem+json") << QByteArray("application/problem+json") << ok << record;
    QTest::newRow("upper case") << QByteArray("Application/JSON") << ok << record;
    // The body is valid JSON, but under text/plain it is not parsed, so what arrives is one long
    // string.
    QTest::newRow("text/plain holding an object") << QByteArray(
        "text/plain") << ok << unknown + "The reply body is not a JSON object but a string.";
    QTest::newRow("no content type")
        << QByteArray() << ok << unknown + "The reply body is not a JSON object but a string.";
    // Guards against matching the type by its beginning: "application/jsonx" starts like the JSON
    // type but must be treated as text.
    QTest::newRow("json-like but not json")
        << QByteArray("application/jsonx") << ok << unknown + "The reply body is not a JSON object";
    // These bytes are not valid UTF-8. The row expects the ordinary complaint about the missing
    // object, not a separate failure while the text is decoded.
    QTest::newRow("invalid UTF-8 text") << QByteArray("text/plain") << QByteArray("\xff\xfe")
                                        << unknown + "The reply body is not a JSON object";
    // Nothing at all and a literal null lead to the same decoding error, whether the content type
    // is JSON or text.
    QTest::newRow("empty json body") << QByteArray("application/json") << QByteArray() << noBody;
    QTest::newRow("empty text body") << QByteArray("text/plain") << QByteArray() << noBody;
    QTest::newRow("json null") << QByteArray("application/json") << QByteArray("null") << noBody;
    // The body is 8 bytes long, counted from 0 to 7, so byte 8 is the position just past its end,
    // where a value should have begun.
    QTest::newRow("invalid json") << QByteArray("application/json") << QByteArray(R"({"code":)")
                                  << unknown
            + "JSON syntax error at byte 8: unexpected end of input";
    QTest::newRow("json array") << QByteArray("application/json") << QByteArray("[1]")
                                << unknown + "The reply body is not a JSON object but a array.";
    QTest::newRow("json number") << QByteArray("application/json") << QByteArray("42")
                                 << unknown + "The reply body is not a JSON object but a integer.";
    QTest::newRow("json true") << QByteArray("application/json") << QByteArray("true")
                               << unknown + "The reply body is not a JSON object but a boolean.";
    QTest::newRow("json string") << QByteArray("application/json") << QByteArray(R"("x")")
                                 << unknown + "The reply body is not a JSON object but a string.";
    // Here the body is a proper JSON object that lacks a required member. The transport part
    // succeeded, so the failure is a DecodingError that names the record and the member.
    QTest::newRow("record mismatch")
        << QByteArray("application/json") << QByteArray(R"({"code":2000,"message":"ok"})")
        << R"(decoding: SelfGetResponse: "data" is missing)";
}

// The status is 200 in every row, so only the content type and the body can make a difference. The
// expected text is matched as a prefix, which lets a row leave out the end of a longer message.
void TestHostApi::contentTypes()
{
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, body);
    QFETCH(QString, expected);
    ScriptedServer server;
    server.setRaw("/host/self", ScriptedServer::httpResponse(200, "OK", contentType, body));
    HttpHostApi api(&m_nam, server.baseUrl());
    const QString got = describe(runTask(api.getHostSelf()));
    QVERIFY2(got.startsWith(expected), qPrintable(got));
}

// Checks a bad-response error in full: kind, reply, headers, missing cause and complete text.
// badResponses() relies on this and compares only what varies from status to status.
void TestHostApi::badResponse404()
{
    ScriptedServer server; // nothing set: every path is a 404 with an empty body
    HttpHostApi api(&m_nam, server.baseUrl());
    const TransportError e = expectTransport(runTask(api.getHostStatus()));
    QCOMPARE(e.kind(), TransportError::Kind::BadResponse);
    QVERIFY(e.reply().has_value());
    QCOMPARE(e.reply()->statusCode, 404);
    QCOMPARE(e.reply()->statusText, std::optional<QString>(QStringLiteral("Not Found")));
    // An empty error body is held as a JSON null, not as an empty string.
    QVERIFY(e.reply()->body.isNull());
    bool sawLength = false;
    // The headers are a list of pairs and not a map, so they are searched one by one. Header names
    // do not depend on case, hence the comparison without it, while the value has to be exactly
    // "0".
    for (const auto &h : e.reply()->headers)
        sawLength |= h.first.compare("content-length", Qt::CaseInsensitive) == 0 && h.second == "0";
    QVERIFY(sawLength);
    // The reply itself explains the failure. With no cause there is also no "Error: " line at the
    // end of the text below.
    QVERIFY(!e.cause().has_value());
    QCOMPARE(e.toString(),
        QStringLiteral(
            "TransportError [bad response]: This exception was thrown because the response has a "
            "status code of 404 and validateStatus was configured to throw for this status "
            "code.\n"
            "The status code of 404 has the following meaning: \"Client error - the request "
            "contains bad syntax or cannot be fulfilled\"\n"
            "Read more about status codes at "
            "https://developer.mozilla.org/en-US/docs/Web/HTTP/Status\n"
            "In order to resolve this exception you typically have either to verify and fix your "
            "request code or you have to fix the server code.\n"));
}

void TestHostApi::badResponses_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("statusText");
    QTest::addColumn<QByteArray>("body"); // the decoded body, serialized
    // The number 1.0 must still be 1.0 after decoding and serializing. If it were read as an
    // integer it would come back as 1.
    QTest::newRow("500 with a JSON body")
        << ScriptedServer::httpResponse(
               500, "Internal Server Error", "application/json", R"({"error":"boom","n":1.0})")
        << 500 << "Internal Server Error" << QByteArray(R"({"error":"boom","n":1.0})");
    // Only a successful reply has to be a JSON object. An error body may be any JSON value and is
    // kept as it is.
    QTest::newRow("503 with a non-object JSON body")
        << ScriptedServer::httpResponse(503, "Service Unavailable", "application/json", "[1,2]")
        << 503 << "Service Unavailable" << QByteArray("[1,2]");
    // The text is kept as a JSON string, so its serialized form has quotes around it.
    QTest::newRow("400 with text")
        << ScriptedServer::httpResponse(400, "Bad Request", "text/html", "<h1>bad</h1>") << 400
        << "Bad Request" << QByteArray(R"("<h1>bad</h1>")");
    // The target is port 1 on loopback. If the client followed the redirect, the outcome would
    // come from that address and the status would not be 301.
    QTest::newRow("redirect is not followed")
        << QByteArray("HTTP/1.1 301 Moved Permanently\r\nLocation: http://127.0.0.1:1/x\r\n"
                      "Content-Length: 0\r\n\r\n")
        << 301 << "Moved Permanently" << QByteArray("null");
    // The phrase is the one the server sent, not one looked up from the status number.
    QTest::newRow("own reason phrase") << ScriptedServer::httpResponse(418, "Short And Stout", {},
        {}) << 418 << "Short And Stout" << QByteArray("null");
    // 600 lies outside the usual range of 100 to 599 and must still be reported unchanged.
    QTest::newRow("non-standard status")
        << ScriptedServer::httpResponse(600, "Odd", {}, {}) << 600 << "Odd" << QByteArray("null");
}

void TestHostApi::badResponses()
{
    QFETCH(QByteArray, raw);
    QFETCH(int, status);
    QFETCH(QString, statusText);
    QFETCH(QByteArray, body);
    ScriptedServer server;
    server.setRaw("/host/stop", raw);
    HttpHostApi api(&m_nam, server.baseUrl());
    const TransportError e = expectTransport(runTask(api.stopHost()));
    // The kind is compared before the reply is used, because QCOMPARE leaves the test on a
    // mismatch and the optional reply is then never dereferenced for another kind of error.
    QCOMPARE(e.kind(), TransportError::Kind::BadResponse);
    QCOMPARE(e.reply()->statusCode, status);
    QCOMPARE(e.reply()->statusText, std::optional<QString>(statusText));
    QCOMPARE(Json::serialize(e.reply()->body), body);
    // The message depends on the status alone. Its wording is spelled out for 404 in
    // badResponse404().
    QCOMPARE(e.message(), std::optional<QString>(TransportError::badResponseMessage(status)));
    QCOMPARE(server.requests().size(), 1);
}

void TestHostApi::brokenConnections_data()
{
    QTest::addColumn<QByteArray>("raw"); // empty: close once the request is read
    QTest::addColumn<QString>("expected"); // a prefix of the text form
    const QString unknown = QStringLiteral("TransportError [unknown]: null\nError: Socket error: ");
    QTest::newRow("closed after the request") << QByteArray() << unknown;
    // The header promises 100 bytes, but only the 8 bytes of {"code": follow before the connection
    // closes. That must be reported as a broken connection, not as a syntax error in a short body.
    QTest::newRow("body cut short")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                      "Content-Length: 100\r\n\r\n{\"code\":")
        << unknown;
    // The status alone would make this a bad response, but its body claims to be JSON and cannot
    // be parsed. The syntax error wins, and the status does not appear in the outcome.
    QTest::newRow("invalid JSON error reply")
        << ScriptedServer::httpResponse(404, "Not Found", "application/json", "{oops")
        << QStringLiteral("TransportError [unknown]: null\nError: JSON syntax error at byte 1");
}

void TestHostApi::brokenConnections()
{
    QFETCH(QByteArray, raw);
    QFETCH(QString, expected);
    ScriptedServer server;
    // An empty row means that no reply is sent at all. The other rows send their bytes and then
    // close, which is what makes a body that is too short end instead of leaving the client
    // waiting for the rest.
    if (raw.isEmpty()) {
        server.setBehaviour("/host/status", ScriptedServer::Behaviour::CloseAfterRequest);
    } else {
        server.setRaw("/host/status", raw);
        server.setBehaviour("/host/status", ScriptedServer::Behaviour::ReplyAndClose);
    }
    HttpHostApi api(&m_nam, server.baseUrl());
    const TransportError e = expectTransport(runTask(api.getHostStatus()));
    QVERIFY2(e.toString().startsWith(expected), qPrintable(e.toString()));
    // The three checks mirror the text: the unknown kind, no message where "null" is printed, and
    // a cause that supplies the part after "Error: ".
    QCOMPARE(e.kind(), TransportError::Kind::Unknown);
    QVERIFY(!e.message().has_value());
    QVERIFY(e.cause().has_value());
}

// A plain TCP server accepts the connection and closes it at once, so the TLS handshake cannot
// finish. Unlike a refused connection in nothingListening(), this counts as an unknown error and
// not as a connection error.
void TestHostApi::closeAfterAccept()
{
    QTcpServer closer;
    QVERIFY(closer.listen(QHostAddress::LocalHost, 0));
    connect(&closer, &QTcpServer::newConnection, this, [&closer] {
        // The loop empties the queue of pending connections until nextPendingConnection() returns
        // null. The sockets are deleted later because this code runs inside a signal handler.
        while (QTcpSocket *s = closer.nextPendingConnection()) {
            s->close();
            s->deleteLater();
        }
    });
    HttpHostApi api(&m_nam, QStringLiteral("https://127.0.0.1:%1/").arg(closer.serverPort()));
    const TransportError e = expectTransport(runTask(api.getClientInfo()));
    QCOMPARE(e.kind(), TransportError::Kind::Unknown);
    QVERIFY(!e.message().has_value());
    QVERIFY2(e.toString().startsWith(
                 QStringLiteral("TransportError [unknown]: null\nError: Socket error: ")),
        qPrintable(e.toString()));
}

// The numbers in "op" are those of runOp(). Start is tried on both kinds of server because it is
// the operation that has a body to send.
void TestHostApi::neverAnswersTimesOut_data()
{
    QTest::addColumn<bool>("reads"); // the server reads the request, or never reads at all
    QTest::addColumn<int>("op");
    QTest::newRow("reads, status") << true << 0;
    QTest::newRow("reads, start (with body)") << true << 1;
    QTest::newRow("reads, stop") << true << 2;
    QTest::newRow("never reads, status") << false << 0;
    QTest::newRow("never reads, start (with body)") << false << 1;
}

void TestHostApi::neverAnswersTimesOut()
{
    QFETCH(bool, reads);
    QFETCH(int, op);
    // Pins the default, since the test itself passes a short time-out and would not notice a
    // change of it.
    QCOMPARE(HostApi::kTransferTimeout, 15000ms);
    ScriptedServer silent;
    // These are the paths of operations 0, 1 and 2, the ones used in the table. A row with another
    // operation needs its path here, or the server answers it with a 404 instead of staying
    // silent.
    for (const char *path : {"/host/status", "/host/start", "/host/stop"})
        silent.setBehaviour(path, ScriptedServer::Behaviour::NeverAnswer);
    QTcpServer deaf; // accepted by the system's backlog, never read
    QVERIFY(deaf.listen(QHostAddress::LocalHost, 0));
    const QString base
        = reads ? silent.baseUrl() : QStringLiteral("https://127.0.0.1:%1/").arg(deaf.serverPort());
    HttpHostApi api(&m_nam, base, 300ms);
    // A server that never reads never completes the TLS handshake either: the request is
    // never sent, so the connection attempt is what timed out.
    QCOMPARE(runOp(api, op),
        reads ? QStringLiteral("transport: TransportError [receive timeout]: The server did not "
                               "answer within 300 ms, so the request was aborted.")
              : QStringLiteral("transport: TransportError [connection timeout]: The connection "
                               "attempt took longer than 300 ms and was aborted."));
    // The request arrived once and was not sent again after the time-out.
    if (reads)
        QCOMPARE(silent.requests().size(), 1);
}

void TestHostApi::connectNeverCompletes()
{
    // A listener whose accept queue is full: the system drops further connection attempts, so
    // the connect itself outlasts the time-out.
    QTcpServer full;
    // Both limits are set as low as possible so that a few sockets are enough to fill the queue.
    full.setListenBacklogSize(0);
    full.setMaxPendingConnections(1);
    QVERIFY(full.listen(QHostAddress::LocalHost, 0));
    // The sockets must stay open until the end of the test, because closing one could free a place
    // in the queue.
    std::vector<std::unique_ptr<QTcpSocket>> fillers;
    bool stuck = false;
    // Adds connections until one is still connecting after 50 ms, which shows that the queue is
    // full. With at most 16 attempts the search ends after about 800 ms.
    for (int i = 0; i < 16 && !stuck; ++i) {
        fillers.push_back(std::make_unique<QTcpSocket>());
        fillers.back()->connectToHost(QHostAddress::LocalHost, full.serverPort());
        // qWait runs the event loop, without which a socket's state would not move on from
        // connecting.
        QTest::qWait(50);
        stuck = fillers.back()->state() == QAbstractSocket::ConnectingState;
    }
    // Without a full queue the request below would connect, and the test would be about something
    // else.
    if (!stuck)
        QSKIP("this system completes connections beyond a full accept queue");
    HttpHostApi api(&m_nam, QStringLiteral("https://127.0.0.1:%1/").arg(full.serverPort()), 500ms);
    QCOMPARE(describe(runTask(api.getHostStatus())),
        QStringLiteral("transport: TransportError [connection timeout]: The connection attempt "
                       "took longer than 500 ms and was aborted."));
}

void TestHostApi::abortIsCancelled()
{
    // An abort from outside is no time-out, even with a time-out set.
    ScriptedServer server;
    server.setBehaviour("/host/self", ScriptedServer::Behaviour::NeverAnswer);
    // A manager of its own keeps the search for replies below limited to this one request.
    QNetworkAccessManager nam;
    // The limit is far longer than the test needs, so a result of "receive timeout" could only
    // come from confusing an abort with a time-out.
    HttpHostApi api(&nam, server.baseUrl(), 60s);
    // The abort is triggered by the arrival of the request, so it hits a request that was sent and
    // is waiting for its answer.
    server.setOnRequest([&nam](const ScriptedServer::Request &) {
        // The zero timer moves the abort to a later turn of the event loop, outside the server's
        // own callback. The replies are found as children of the manager that created them.
        QTimer::singleShot(0, &nam, [&nam] {
            for (QNetworkReply *r : nam.findChildren<QNetworkReply *>())
                r->abort();
        });
    });
    const TransportError e = expectTransport(runTask(api.getHostSelf()));
    QCOMPARE(e.kind(), TransportError::Kind::Cancelled);
    QCOMPARE(e.toString(),
        QStringLiteral("TransportError [request cancelled]: The request was cancelled."));
}

void TestHostApi::nothingListening_data()
{
    QTest::addColumn<int>("op");
    QTest::newRow("getHostStatus") << 0;
    QTest::newRow("startHost") << 1;
    QTest::newRow("stopHost") << 2;
    QTest::newRow("getClientInfo") << 3;
    QTest::newRow("getHostSelf") << 4;
}

void TestHostApi::nothingListening()
{
    QFETCH(int, op);
    const quint16 port = ScriptedServer::unusedPort();
    // The port becomes part of the expected text, so a real one is needed before going on.
    QVERIFY(port != 0);
    HttpHostApi api(&m_nam, QStringLiteral("https://127.0.0.1:%1/").arg(port));
    const QString got = runOp(api, op);
    // The same refusal appears twice: first in the message for the connection error, then in the
    // cause, which adds the address and port. All five operations must give this text, with or
    // without a body.
    const QString expected = QStringLiteral(
        "transport: TransportError [connection error]: The connection errored: Connection refused "
        "This indicates an error which most likely cannot be solved by the library.\nError: Socket "
        "error: Connection refused (127.0.0.1:%1)")
                                 .arg(port);
    QCOMPARE(got, expected);
}

void TestHostApi::concurrentAndKeptAlive()
{
    ScriptedServer server;
    server.setJson("/host/status", R"({"code":2000,"message":"","data":{"status":1}})");
    server.setJson("/host/self", R"({"code":2000,"message":"","data":{"selfPeerID":"s"}})");
    server.setJson("/host/stop", R"({"code":2000,"message":"stopped","data":{}})");
    // A held request is taken in but not answered until the behaviour changes, which keeps the
    // first request open for as long as the test needs it.
    server.setBehaviour("/host/status", ScriptedServer::Behaviour::Hold);
    HttpHostApi api(&m_nam, server.baseUrl());

    // A stop while a status request is still waiting for its answer.
    const auto status = runSettled(api.getHostStatus());
    // The stop may start only when the server has the status request. Otherwise the two might not
    // overlap and the test would show nothing.
    QTRY_COMPARE(server.requestCount("/host/status"), 1);
    QCOMPARE(describe(runTask(api.stopHost())),
        QStringLiteral(R"({"code":2000,"message":"stopped","data":{}})"));
    // The status request is still open after the stop has finished, so the second did not wait for
    // the first.
    QVERIFY(!status->done);
    // Switching the behaviour releases the request already held, and the operation started earlier
    // finishes with its own answer.
    server.setBehaviour("/host/status", ScriptedServer::Behaviour::Reply);
    QTRY_VERIFY(status->done);
    QCOMPARE(
        describe(*status), QStringLiteral(R"({"code":2000,"message":"","data":{"status":1}})"));

    // Requests one after the other reuse a kept-alive connection.
    const int before = server.connectionCount();
    // The total number of accepted connections must not grow over three requests in a row.
    for (int i = 0; i < 3; ++i)
        QVERIFY(runTask(api.getHostSelf()).value);
    QCOMPARE(server.connectionCount(), before);

    // Idle, the client closes its connection after a few seconds.
    QVERIFY(server.openConnectionCount() > 0);
    // The default limit of QTRY_COMPARE is 5 seconds, which could be too short for an idle time of
    // a few seconds, hence the 30 seconds.
    QTRY_COMPARE_WITH_TIMEOUT(server.openConnectionCount(), 0, 30000);
    // After the idle close the next request must open a new connection by itself. The total grows
    // by exactly one.
    QVERIFY(runTask(api.getHostSelf()).value);
    QCOMPARE(server.connectionCount(), before + 1);
}

// Deletes the manager while the API object still exists. The operation must notice this and end
// with an ordinary unknown error whose cause says so, instead of using the deleted object.
void TestHostApi::clientGone()
{
    auto *nam = new QNetworkAccessManager;
    HttpHostApi api(nam, QStringLiteral("https://127.0.0.1:1/"));
    delete nam;
    QCOMPARE(describe(runTask(api.getHostStatus())),
        QStringLiteral("transport: TransportError [unknown]: null\nError: The HTTP client no "
                       "longer exists."));
}

// Provides a main() with a QCoreApplication, which gives the sockets an event loop without needing
// a display. The .moc file is included because the class with Q_OBJECT is defined in this source
// file.
QTEST_GUILESS_MAIN(TestHostApi)
#include "tst_host_api.moc"
