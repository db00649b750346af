// The real VantorelleBackend.exe on the real port 60703: the control API as the app uses it,
// accounts across runs, the taken port, every refusal, many requests at once and a clean exit.
// No console line and no file of the backend may ever hold a password or a pairing code.
#include "backend_rig.h"
#include "port_holder.h"

#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTcpServer>

#include <memory>
#include <vector>

using namespace BackendRig;

namespace {

struct ApiReply
{
    int httpStatus = 0;
    QString contentType;
    QJsonObject json;

    [[nodiscard]] int code() const { return json.value(u"code").toInt(-1); }
    [[nodiscard]] QJsonObject data() const { return json.value(u"data").toObject(); }
};

} // namespace

class TestBackendService : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void roundTripAsTheAppSendsIt();
    void startWhileRunning();
    void accountAcrossRuns();
    void portTaken();
    void portHeldForAMoment();
    void portOverride();
    void badPortOverride();
    void refusals_data();
    void refusals();
    void connectionClosedOnRequest();
    void manyRequestsAtOnce();
    void pipelinedFloodAnsweredInOrder();
    void terminationSignals_data();
    void terminationSignals();

private:
    BackendProcess &launch(const QProcessEnvironment &extra = {});
    QString secret(const QString &text)
    {
        m_secrets.append(text);
        return text;
    }
    ApiReply call(const QByteArray &method, const QString &path, const QByteArray &body = {});
    ApiReply startHost(const QString &peerId, const QString &password, const QString &code)
    {
        return call("POST", QStringLiteral("/host/start"), startBody(peerId, password, code));
    }

    std::unique_ptr<QTemporaryDir> m_data;
    std::vector<std::unique_ptr<BackendProcess>> m_backends;
    QStringList m_secrets;
    QNetworkAccessManager m_nam;
};

void TestBackendService::init()
{
    m_data = std::make_unique<QTemporaryDir>();
    QVERIFY(m_data->isValid());
    m_secrets.clear();
}

void TestBackendService::cleanup()
{
    for (auto &backend : m_backends) {
        if (backend->process().state() != QProcess::NotRunning) {
            backend->signal(SIGTERM);
            QVERIFY(backend->waitForExit());
        }
    }
    for (auto &backend : m_backends)
        QVERIFY2(
            !backend->output().contains(controlSecret()), "the control secret reached the console");
    const QByteArray files = allFileContents(m_data->path());
    for (const QString &text : std::as_const(m_secrets)) {
        const QByteArray forms[] = {text.toUtf8(),
            QJsonDocument(QJsonArray {text}).toJson(QJsonDocument::Compact).sliced(1).chopped(1)};
        for (const QByteArray &form : forms) {
            for (auto &backend : m_backends)
                QVERIFY2(!backend->output().contains(form), "a secret reached the console");
            QVERIFY2(!files.contains(form), "a secret reached the data folder");
        }
    }
    m_backends.clear();
    m_data.reset();
}

BackendProcess &TestBackendService::launch(const QProcessEnvironment &extra)
{
    m_backends.push_back(std::make_unique<BackendProcess>(m_data->path(), extra));
    return *m_backends.back();
}

ApiReply TestBackendService::call(
    const QByteArray &method, const QString &path, const QByteArray &body)
{
    // As the app's client sends them: a JSON body with its content type, otherwise none.
    QNetworkRequest request(QUrl(QStringLiteral("https://127.0.0.1:60703") + path));
    request.setSslConfiguration(
        ControlIdentity::pinnedConfiguration(controlIdentity().certificatePem));
    request.setRawHeader("Authorization", "Bearer " + controlSecret());
    if (!body.isEmpty())
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
    QNetworkReply *reply = method == "GET" ? m_nam.get(request) : m_nam.post(request, body);
    QSignalSpy finished(reply, &QNetworkReply::finished);
    ApiReply out;
    if (!reply->isFinished() && !finished.wait(kWaitMs)) {
        reply->deleteLater();
        return out;
    }
    out.httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    out.contentType = reply->header(QNetworkRequest::ContentTypeHeader).toString();
    out.json = QJsonDocument::fromJson(reply->readAll()).object();
    reply->deleteLater();
    return out;
}

void TestBackendService::roundTripAsTheAppSendsIt()
{
    QVERIFY(launch().startAndWait());
    // The account exactly as sent comes back as the access code; 256 characters pass.
    const QString peerId = QStringLiteral("alice \"ü\" \\ 🚀 <tag>");
    const QString password = secret(QString(255, u'p') + u'Q');
    const QString code = secret(QStringLiteral("pairing-7731"));

    const auto checkShape = [](const ApiReply &r) {
        QCOMPARE(r.httpStatus, 200);
        QCOMPARE(r.contentType, QStringLiteral("application/json"));
        QVERIFY(r.json.value(u"code").isDouble());
        QVERIFY(r.json.value(u"message").isString());
        QVERIFY(r.json.value(u"data").isObject());
    };

    ApiReply r = call("GET", QStringLiteral("/host/status"));
    checkShape(r);
    QCOMPARE(r.code(), 2000);
    QCOMPARE(r.data().value(u"status").toInt(0), -1);

    r = call("GET", QStringLiteral("/host/self"));
    checkShape(r);
    QCOMPARE(r.code(), 4041);
    QVERIFY(!r.json.value(u"message").toString().isEmpty());
    // The refusal keeps the key the client's record requires.
    QCOMPARE(r.data().value(u"selfPeerID"), QJsonValue(QString()));

    r = call("GET", QStringLiteral("/host/clientInfo"));
    checkShape(r);
    QCOMPARE(r.code(), 2000);
    QVERIFY(r.data().value(u"clients").isObject());
    QVERIFY(r.data().value(u"clients").toObject().isEmpty());

    r = startHost(peerId, password, code);
    checkShape(r);
    QCOMPARE(r.code(), 2000);

    r = call("GET", QStringLiteral("/host/status"));
    QCOMPARE(r.code(), 2000);
    QCOMPARE(r.data().value(u"status").toInt(-5), 0);

    r = call("GET", QStringLiteral("/host/self"));
    checkShape(r);
    QCOMPARE(r.code(), 2000);
    QCOMPARE(r.data().value(u"selfPeerID").toString(), peerId);

    r = call("GET", QStringLiteral("/host/clientInfo"));
    QCOMPARE(r.code(), 2000);
    QVERIFY(r.data().value(u"clients").toObject().isEmpty());

    r = call("POST", QStringLiteral("/host/stop"));
    checkShape(r);
    QCOMPARE(r.code(), 2000);
    QCOMPARE(call("GET", QStringLiteral("/host/status")).data().value(u"status").toInt(0), -1);
    QCOMPARE(call("GET", QStringLiteral("/host/self")).code(), 4041);
    // Stopping a stopped host is no failure.
    QCOMPARE(call("POST", QStringLiteral("/host/stop")).code(), 2000);

    auto &backend = *m_backends.back();
    QVERIFY(backend.standardOutput().contains("host started"));
    QVERIFY(backend.standardOutput().contains("host stopped"));
}

void TestBackendService::startWhileRunning()
{
    QVERIFY(launch().startAndWait());
    const QString password = secret(QStringLiteral("correct horse"));
    const QString wrong = secret(QStringLiteral("wrong horse"));
    secret(QStringLiteral("code-one"));
    secret(QStringLiteral("code-two"));
    secret(QStringLiteral("code-three"));
    QCOMPARE(startHost(QStringLiteral("alice"), password, QStringLiteral("code-one")).code(), 2000);

    // Same account and password: success, the pairing code is replaced.
    ApiReply r = startHost(QStringLiteral("alice"), password, QStringLiteral("code-two"));
    QCOMPARE(r.code(), 2000);
    // Same account, another password: refused.
    r = startHost(QStringLiteral("alice"), wrong, QStringLiteral("code-three"));
    QCOMPARE(r.httpStatus, 200);
    QCOMPARE(r.code(), 4011);
    QVERIFY(r.json.value(u"message").toString().contains(u"password"));
    // Another account while running: refused, even though it would be new.
    r = startHost(QStringLiteral("bob"), password, QStringLiteral("code-three"));
    QCOMPARE(r.code(), 4091);

    QCOMPARE(call("GET", QStringLiteral("/host/self")).data().value(u"selfPeerID").toString(),
        QStringLiteral("alice"));
    QCOMPARE(call("GET", QStringLiteral("/host/status")).data().value(u"status").toInt(-5), 0);
    // bob was refused before anything was registered for him.
    QVERIFY(!allFileContents(m_data->path()).contains("bob"));
}

void TestBackendService::accountAcrossRuns()
{
    const QString password = secret(QStringLiteral("s3cret-Pässword"));
    const QString code = secret(QStringLiteral("PAIR-0001"));
    {
        auto &first = launch();
        QVERIFY(first.startAndWait());
        QCOMPARE(startHost(QStringLiteral("carol"), password, code).code(), 2000);
        first.signal(SIGTERM);
        QVERIFY(first.waitForExit());
        QCOMPARE(first.process().exitCode(), 0);
    }

    const QString folder = m_data->filePath(QStringLiteral("VantorelleBackend"));
    const QString file = folder + QStringLiteral("/accounts.json");
    QVERIFY(QFile::exists(file));
    QCOMPARE(QFile::permissions(file),
        QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
    QCOMPARE(QFile::permissions(folder) & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteOther),
        QFile::Permissions());
    const QJsonObject entry = QJsonDocument::fromJson(allFileContents(folder))
                                  .object()
                                  .value(u"accounts")
                                  .toArray()
                                  .first()
                                  .toObject();
    QCOMPARE(entry.value(u"peerID").toString(), QStringLiteral("carol"));
    QVERIFY(entry.value(u"iterations").toInt() >= 200000);
    QCOMPARE(QByteArray::fromBase64(entry.value(u"salt").toString().toLatin1()).size(), 16);

    auto &second = launch();
    QVERIFY(second.startAndWait());
    const QString wrong = secret(QStringLiteral("s3cret-Password"));
    ApiReply r = startHost(QStringLiteral("carol"), wrong, code);
    QCOMPARE(r.code(), 4011);
    QCOMPARE(call("GET", QStringLiteral("/host/status")).data().value(u"status").toInt(0), -1);
    QVERIFY(second.standardOutput().contains("request refused"));

    const QString newCode = secret(QStringLiteral("PAIR-0002"));
    QCOMPARE(startHost(QStringLiteral("carol"), password, newCode).code(), 2000);
    QCOMPARE(call("GET", QStringLiteral("/host/self")).data().value(u"selfPeerID").toString(),
        QStringLiteral("carol"));
    // Another account registers beside the first.
    QCOMPARE(call("POST", QStringLiteral("/host/stop")).code(), 2000);
    QCOMPARE(
        startHost(QStringLiteral("dave"), secret(QStringLiteral("dave-pw")), newCode).code(), 2000);
    QCOMPARE(QJsonDocument::fromJson(allFileContents(folder))
                 .object()
                 .value(u"accounts")
                 .toArray()
                 .size(),
        2);
}

void TestBackendService::portTaken()
{
    QTcpServer squatter;
    QVERIFY(squatter.listen(QHostAddress::LocalHost, kPort));
    auto &backend = launch();
    backend.start();
    QVERIFY(backend.waitForExit());
    QCOMPARE(backend.process().exitStatus(), QProcess::NormalExit);
    QVERIFY(backend.process().exitCode() != 0);
    QCOMPARE(backend.standardError(), QByteArray("port 60703 on 127.0.0.1 is in use\n"));
    QVERIFY(backend.standardOutput().isEmpty());
}

// Another program's outgoing connection happens to have 60703 as its local port, and is gone
// a moment later: the backend waits for the port rather than giving up at once.
void TestBackendService::portHeldForAMoment()
{
    PortHolder holder(kPort);
    QVERIFY(holder.holding());
    auto &backend = launch();
    backend.start();
    QVERIFY(backend.process().waitForStarted(kWaitMs));
    QTest::qWait(1500); // the moment the port is held
    QCOMPARE(backend.process().state(), QProcess::Running);
    QVERIFY(backend.standardError().isEmpty());
    holder.release();
    QVERIFY2(backend.waitForListening(), backend.output().constData());
    HttpReply r = exchange(request("GET", "/host/status"));
    QCOMPARE(r.status, 200);
    QCOMPARE(r.code(), 2000);
}

void TestBackendService::portOverride()
{
    QTcpServer probe; // a port that is free now
    QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
    const quint16 port = probe.serverPort();
    probe.close();

    QProcessEnvironment env;
    env.insert(QStringLiteral("VANTORELLE_BACKEND_PORT"), QString::number(port));
    auto &backend = launch(env);
    QVERIFY(backend.startAndWait());
    QVERIFY(backend.standardOutput().contains("127.0.0.1:" + QByteArray::number(port)));

    HttpReply r = exchange(request("GET", "/host/status", {}, {}, port), port);
    QCOMPARE(r.status, 200);
    QCOMPARE(r.code(), 2000);
    // The Host check follows the port actually served.
    r = exchange(authorized("GET /host/status HTTP/1.1\r\nHost: 127.0.0.1:60703\r\n\r\n"), port);
    QCOMPARE(r.status, 403);
    // Nothing listens on the default port meanwhile.
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, kPort);
    QVERIFY(!socket.waitForConnected(kWaitMs));
}

void TestBackendService::badPortOverride()
{
    QProcessEnvironment env;
    env.insert(QStringLiteral("VANTORELLE_BACKEND_PORT"), QStringLiteral("70000"));
    auto &backend = launch(env);
    backend.start();
    QVERIFY(backend.waitForExit());
    QCOMPARE(backend.process().exitCode(), 2);
    QVERIFY(backend.standardError().contains("VANTORELLE_BACKEND_PORT"));
}

void TestBackendService::refusals_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<int>("httpStatus");
    QTest::addColumn<int>("code");

    const QByteArray json = "Content-Type: application/json\r\n";
    const QByteArray ok = R"({"peerID":"p","password":"x","authorization":"y"})";
    const auto without = [](const char *field) {
        QJsonObject o {{QStringLiteral("peerID"), QStringLiteral("p")},
            {QStringLiteral("password"), QStringLiteral("x")},
            {QStringLiteral("authorization"), QStringLiteral("y")}};
        o.remove(QLatin1String(field));
        return QJsonDocument(o).toJson(QJsonDocument::Compact);
    };
    const auto with = [](const char *field, const QJsonValue &value) {
        QJsonObject o {{QStringLiteral("peerID"), QStringLiteral("p")},
            {QStringLiteral("password"), QStringLiteral("x")},
            {QStringLiteral("authorization"), QStringLiteral("y")}};
        o.insert(QLatin1String(field), value);
        return QJsonDocument(o).toJson(QJsonDocument::Compact);
    };
    const auto raw = [](const QByteArray &head, const QByteArray &body = {}) {
        QByteArray out = head;
        if (!body.isEmpty())
            out += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
        return authorized(out + "\r\n" + body);
    };

    // DNS rebinding and cross-site requests.
    QTest::newRow("foreign host") << raw(
        "GET /host/status HTTP/1.1\r\nHost: evil.example:60703\r\n")
                                  << 403 << 4030;
    QTest::newRow("host without port")
        << raw("GET /host/status HTTP/1.1\r\nHost: 127.0.0.1\r\n") << 403 << 4030;
    QTest::newRow("host other port")
        << raw("GET /host/status HTTP/1.1\r\nHost: localhost:80\r\n") << 403 << 4030;
    QTest::newRow("no host") << raw("GET /host/status HTTP/1.1\r\n") << 403 << 4030;
    QTest::newRow("two hosts") << raw(
        "GET /host/status HTTP/1.1\r\nHost: 127.0.0.1:60703\r\nHost: evil.example\r\n")
                               << 403 << 4030;
    QTest::newRow("origin") << request(
        "GET", "/host/status", {}, "Origin: http://127.0.0.1:60703\r\n")
                            << 403 << 4030;
    QTest::newRow("origin null") << request("POST", "/host/stop", {}, "Origin: null\r\n") << 403
                                 << 4030;
    QTest::newRow("localhost accepted")
        << raw("GET /host/status HTTP/1.1\r\nHost: localhost:60703\r\n") << 200 << 2000;
    QTest::newRow("host case ignored")
        << raw("GET /host/status HTTP/1.1\r\nHost: LocalHost:60703\r\n") << 200 << 2000;

    // Paths and methods.
    QTest::newRow("unknown path") << request("GET", "/host/nothing") << 404 << 4040;
    QTest::newRow("trailing slash") << request("GET", "/host/status/") << 404 << 4040;
    QTest::newRow("root") << request("GET", "/") << 404 << 4040;
    QTest::newRow("post status") << request("POST", "/host/status") << 405 << 4050;
    QTest::newRow("get start") << request("GET", "/host/start") << 405 << 4050;
    QTest::newRow("delete stop") << request("DELETE", "/host/stop") << 405 << 4050;
    QTest::newRow("head self") << request("HEAD", "/host/self") << 405 << 4050;
    QTest::newRow("query ignored") << request("GET", "/host/status?x=1") << 200 << 2000;

    // Bodies.
    QTest::newRow("start as text")
        << request("POST", "/host/start", ok, "Content-Type: text/plain\r\n") << 415 << 4150;
    QTest::newRow("start as form") << request(
        "POST", "/host/start", "peerID=p", "Content-Type: application/x-www-form-urlencoded\r\n")
                                   << 415 << 4150;
    QTest::newRow("start without type") << request("POST", "/host/start", ok) << 415 << 4150;
    QTest::newRow("stop with text body")
        << request("POST", "/host/stop", "x", "Content-Type: text/plain\r\n") << 415 << 4150;
    QTest::newRow("stop without body") << request("POST", "/host/stop") << 200 << 2000;
    QTest::newRow("json with charset") << request("POST", "/host/start", without("peerID"),
        "Content-Type: application/json; charset=utf-8\r\n")
                                       << 200 << 4001;
    QTest::newRow("body over 64 KiB")
        << request("POST", "/host/start", QByteArray(64 * 1024 + 1, ' '), json) << 413 << 4130;
    QTest::newRow("announced over 64 KiB")
        << QByteArray("POST /host/start HTTP/1.1\r\nHost: 127.0.0.1:60703\r\n" + json
               + "Content-Length: 1000000000000\r\n\r\n")
        << 413 << 4130;
    QTest::newRow("body of 64 KiB read")
        << request("POST", "/host/start", "{" + QByteArray(64 * 1024 - 2, ' ') + "}", json) << 200
        << 4001;
    QTest::newRow("chunked") << QByteArray("POST /host/start HTTP/1.1\r\nHost: 127.0.0.1:60703\r\n"
        + json + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n")
                             << 411 << 4110;
    QTest::newRow("start without body") << request("POST", "/host/start", {}, json) << 400 << 4000;
    QTest::newRow("malformed json")
        << request("POST", "/host/start", "{\"peerID\":", json) << 400 << 4000;
    QTest::newRow("json array") << request("POST", "/host/start", "[]", json) << 400 << 4000;
    QTest::newRow("invalid utf-8")
        << request("POST", "/host/start", "{\"peerID\":\"\xff\"}", json) << 400 << 4000;
    QTest::newRow("peerID a number")
        << request("POST", "/host/start", with("peerID", 7), json) << 400 << 4000;
    QTest::newRow("password null")
        << request("POST", "/host/start", with("password", QJsonValue::Null), json) << 400 << 4000;
    QTest::newRow("authorization an object")
        << request("POST", "/host/start", with("authorization", QJsonObject {}), json) << 400
        << 4000;
    QTest::newRow("stop with bad json") << request("POST", "/host/stop", "{", json) << 400 << 4000;

    // Fields.
    QTest::newRow("peerID missing")
        << request("POST", "/host/start", without("peerID"), json) << 200 << 4001;
    QTest::newRow("password missing")
        << request("POST", "/host/start", without("password"), json) << 200 << 4001;
    QTest::newRow("authorization missing")
        << request("POST", "/host/start", without("authorization"), json) << 200 << 4001;
    QTest::newRow("peerID empty") << request("POST", "/host/start", with("peerID", ""), json) << 200
                                  << 4001;
    QTest::newRow("authorization empty")
        << request("POST", "/host/start", with("authorization", ""), json) << 200 << 4001;
    QTest::newRow("peerID 257 characters")
        << request("POST", "/host/start", with("peerID", QString(257, u'a')), json) << 200 << 4002;
    QTest::newRow("password 257 characters") << request(
        "POST", "/host/start", with("password", QString(256, u'a') + QStringLiteral("🚀")), json)
                                             << 200 << 4002;
    // A lone surrogate has no UTF-8 form: such a field could be neither hashed nor sent back.
    QTest::newRow("peerID a lone surrogate") << request(
        "POST", "/host/start", R"({"peerID":"a\ud800","password":"x","authorization":"y"})", json)
                                             << 400 << 4000;
    QTest::newRow("authorization halves reversed") << request("POST", "/host/start",
        R"({"peerID":"p","password":"x","authorization":"\udc00\ud800"})", json)
                                                   << 400 << 4000;
    QTest::newRow("self while stopped") << request("GET", "/host/self") << 200 << 4041;

    // Unreadable requests.
    QTest::newRow("head over 16 KiB")
        << request("GET", "/host/status", {}, "X-Filler: " + QByteArray(17 * 1024, 'f') + "\r\n")
        << 431 << 4310;
    QTest::newRow("http/2.0") << QByteArray("GET /host/status HTTP/2.0\r\n\r\n") << 505 << 5050;
    QTest::newRow("garbage") << QByteArray("hello there\r\n\r\n") << 400 << 4000;
    QTest::newRow("bad length") << QByteArray(
        "POST /host/stop HTTP/1.1\r\nHost: 127.0.0.1:60703\r\nContent-Length: 1x\r\n\r\n")
                                << 400 << 4000;
}

void TestBackendService::refusals()
{
    QFETCH(QByteArray, raw);
    QFETCH(int, httpStatus);
    QFETCH(int, code);
    auto &backend = launch();
    QVERIFY(backend.startAndWait());

    const HttpReply reply = exchange(raw);
    QVERIFY(reply.complete);
    QCOMPARE(reply.status, httpStatus);
    QCOMPARE(reply.header("Content-Type"), QByteArray("application/json"));
    const QJsonObject json = reply.json();
    QCOMPARE(json.value(u"code").toInt(), code);
    QVERIFY(json.value(u"message").isString());
    QVERIFY(json.value(u"data").isObject());
    if (code != 2000)
        QVERIFY(!json.value(u"message").toString().isEmpty());
    if (httpStatus == 405)
        QVERIFY(!reply.header("Allow").isEmpty());

    // The backend answers on as before, and said why it refused.
    const HttpReply after = exchange(request("GET", "/host/status"));
    QCOMPARE(after.status, 200);
    QCOMPARE(after.json().value(u"data").toObject().value(u"status").toInt(0), -1);
    if (code != 2000) {
        QTRY_VERIFY_WITH_TIMEOUT((backend.process().waitForReadyRead(50),
                                     backend.standardOutput().contains("request refused")),
            kWaitMs);
    }
}

void TestBackendService::connectionClosedOnRequest()
{
    QVERIFY(launch().startAndWait());
    HttpReply r = exchange(authorized(
        "GET /host/status HTTP/1.1\r\nHost: 127.0.0.1:60703\r\nConnection: close\r\n\r\n"));
    QCOMPARE(r.code(), 2000);
    QVERIFY(r.closedByServer);
    // A refusal of an unreadable request closes too.
    r = exchange(authorized("GET /host/status HTTP/1.0\r\nHost: 127.0.0.1:60703\r\n\r\n"));
    QCOMPARE(r.code(), 2000);
    QVERIFY(r.closedByServer);
    r = exchange(authorized(
        "GET /host/status HTTP/1.0\r\nHost: 127.0.0.1:60703\r\nConnection: keep-alive\r\n\r\n"));
    QCOMPARE(r.code(), 2000);
    QCOMPARE(r.header("Connection"), QByteArray("keep-alive"));
    r = exchange(request("POST", "/host/start", {}, "Transfer-Encoding: chunked\r\n"));
    QCOMPARE(r.status, 411);
    QVERIFY(r.closedByServer);

    // Keep-alive by default: several requests, some back to back, on one connection.
    QSslSocket socket;
    QVERIFY(connectControl(socket));
    socket.write(request("GET", "/host/status") + request("GET", "/host/self")
        + request("GET", "/host/clientInfo"));
    QByteArray bytes;
    QList<int> codes;
    QElapsedTimer clock;
    clock.start();
    while (codes.size() < 3 && clock.elapsed() < kWaitMs) {
        socket.waitForReadyRead(200);
        bytes += socket.readAll();
        HttpReply one;
        while (parseReply(bytes, &one)) {
            codes.append(one.code());
            bytes.remove(0, bytes.indexOf("\r\n\r\n") + 4 + one.body.size());
            one = HttpReply {};
        }
    }
    QCOMPARE(codes, (QList<int> {2000, 4041, 2000}));
    QCOMPARE(socket.state(), QAbstractSocket::ConnectedState);
}

void TestBackendService::manyRequestsAtOnce()
{
    QVERIFY(launch().startAndWait());
    // As many connections as the backend holds at once (past that it closes the one waiting
    // longest), each with the three reads pipelined.
    constexpr int kConnections = 64;
    const char *paths[] = {"/host/status", "/host/clientInfo", "/host/self"};
    std::vector<std::unique_ptr<QSslSocket>> sockets;
    for (int i = 0; i < kConnections; ++i) {
        sockets.push_back(std::make_unique<QSslSocket>());
        QVERIFY(connectControl(*sockets.back()));
    }
    // Every request is out before any reply is read.
    for (int i = 0; i < kConnections; ++i) {
        for (const char *path : paths)
            sockets[size_t(i)]->write(request("GET", path));
        sockets[size_t(i)]->flush();
    }
    QList<QByteArray> received(kConnections);
    QList<QList<HttpReply>> replies(kConnections);
    int complete = 0;
    QElapsedTimer clock;
    clock.start();
    while (complete < kConnections && clock.elapsed() < 2 * kWaitMs) {
        QTest::qWait(20);
        complete = 0;
        for (int i = 0; i < kConnections; ++i) {
            received[i] += sockets[size_t(i)]->readAll();
            HttpReply one;
            while (replies[i].size() < 3 && parseReply(received[i], &one)) {
                received[i].remove(0, received[i].indexOf("\r\n\r\n") + 4 + one.body.size());
                replies[i].append(one);
                one = HttpReply {};
            }
            if (replies[i].size() == 3)
                ++complete;
        }
    }
    QCOMPARE(complete, kConnections);
    for (int i = 0; i < kConnections; ++i) {
        for (int j = 0; j < 3; ++j) {
            QCOMPARE(replies[i][j].status, 200);
            QCOMPARE(replies[i][j].code(), j == 2 ? 4041 : 2000);
        }
    }
}

void TestBackendService::pipelinedFloodAnsweredInOrder()
{
    // Far more replies than the backend lets wait unsent: it stops reading until the client
    // reads, and then answers every request, in order. (Successes only: this loop does not read
    // the backend's console, which must not fill up.)
    QVERIFY(launch().startAndWait());
    constexpr int kRequests = 20000;
    QSslSocket socket;
    QVERIFY(connectControl(socket));
    QByteArray all;
    for (int i = 0; i < kRequests; ++i)
        all += request("GET", i % 2 ? "/host/clientInfo" : "/host/status");
    socket.write(all);

    QByteArray bytes;
    int answered = 0;
    bool inOrder = true;
    QElapsedTimer clock;
    clock.start();
    while (answered < kRequests && clock.elapsed() < 4 * kWaitMs) {
        socket.waitForReadyRead(200);
        bytes += socket.readAll();
        qsizetype offset = 0;
        HttpReply one;
        while (parseReply(QByteArrayView(bytes).sliced(offset).toByteArray(), &one)) {
            inOrder = inOrder && one.code() == 2000
                && one.json().value(u"data").toObject().contains(
                    answered % 2 ? u"clients" : u"status");
            ++answered;
            offset += bytes.indexOf("\r\n\r\n", offset) - offset + 4 + one.body.size();
            one = HttpReply {};
        }
        bytes.remove(0, offset);
    }
    QCOMPARE(answered, kRequests);
    QVERIFY(inOrder);
}

void TestBackendService::terminationSignals_data()
{
    QTest::addColumn<int>("number");
    QTest::addColumn<QByteArray>("name");
    QTest::newRow("SIGTERM") << int(SIGTERM) << QByteArray("SIGTERM");
    QTest::newRow("SIGINT") << int(SIGINT) << QByteArray("SIGINT");
}

void TestBackendService::terminationSignals()
{
    QFETCH(int, number);
    QFETCH(QByteArray, name);
    auto &backend = launch();
    QVERIFY(backend.startAndWait());
    QCOMPARE(startHost(QStringLiteral("erin"), secret(QStringLiteral("erin-pw")),
                 secret(QStringLiteral("erin-code")))
                 .code(),
        2000);
    // A client connection open at the time does not hold the exit up.
    QSslSocket idle;
    QVERIFY(connectControl(idle));

    backend.signal(number);
    QVERIFY(backend.waitForExit());
    QCOMPARE(backend.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(backend.process().exitCode(), 0);
    const QByteArray out = backend.standardOutput();
    QVERIFY(out.contains(name + " received"));
    QVERIFY(out.contains("host stopped (account \"erin\""));
    // One line per event, in order.
    QVERIFY(out.indexOf("host started") < out.indexOf(name + " received"));
    QVERIFY(backend.standardError().isEmpty());
}

QTEST_GUILESS_MAIN(TestBackendService)
#include "tst_backend_service.moc"
