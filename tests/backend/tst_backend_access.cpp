// Who may drive the real VantorelleBackend.exe: only a caller with its control secret, given
// in the environment or read from control.token; and slow, idle or too many callers cannot
// keep that caller out.
#include "backend_rig.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QPasswordDigestor>
#include <QSslCertificate>

#include <memory>
#include <vector>

#include <sys/stat.h>

using namespace BackendRig;

namespace {

// Runs the real backend as a child process and checks whom it serves, which files it leaves for
// scripts, which settings make it refuse to start, and how it limits connections and accounts.
// init() gives every test a fresh data folder, launch() prepares a backend on it, and exchange()
// sends it a request and reads the reply. cleanup() then stops what still runs and searches the
// console output for the control secret. The backends share one fixed port, so one must have
// exited before the next is started.
QByteArray bearer(const QByteArray &secret)
{
    return "Authorization: Bearer " + secret + "\r\n";
}

// A socket's state after the event loop has turned for a moment.
bool stillOpen(QTcpSocket &socket)
{
    // The state changes only once the socket has handled the peer's close, so it gets 1 ms to do
    // that; state() alone could still report a connection that is gone.
    socket.waitForReadyRead(1);
    return socket.state() == QAbstractSocket::ConnectedState;
}

int mode(const QString &path)
{
    struct stat info;
    // The mask drops the file type, so a regular file's 0100600 becomes 0600. A path that cannot
    // be read gives -1, which equals no mode and so fails the comparison.
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 0777) : -1;
}

} // namespace

// Qt Test runs a test once for each row of its _data function, with init() and cleanup() around
// every row, so each row has a data folder and backend of its own.
class TestBackendAccess : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void everyRouteNeedsTheSecret_data();
    void everyRouteNeedsTheSecret();
    void refusedRequestChangesNothing();
    void handedOverSecretIsInTheTokenFile();
    void ownSecretWithoutOneHandedOver();
    void tokenFolderFallback_data();
    void tokenFolderFallback();
    void unusableKeyPairEndsIt_data();
    void unusableKeyPairEndsIt();
    void unusableSecretEndsIt_data();
    void unusableSecretEndsIt();
    void heldConnectionsDoNotKeepTheUserOut();
    void slowAndIdleCallersClosedAtTheirLimits();
    void accountsAtMost64();

private:
    BackendProcess &launch(const QProcessEnvironment &extra = {});

    std::unique_ptr<QTemporaryDir> m_data;
    // Held by pointer, so that a reference from launch() stays valid when a second backend is
    // added and the vector grows.
    std::vector<std::unique_ptr<BackendProcess>> m_backends;
};

void TestBackendAccess::init()
{
    m_data = std::make_unique<QTemporaryDir>();
    QVERIFY(m_data->isValid());
}

void TestBackendAccess::cleanup()
{
    // Backends that the test has already stopped are searched too. waitForExit() also collects the
    // last output, so it has to come before the search.
    for (auto &backend : m_backends) {
        if (backend->process().state() != QProcess::NotRunning) {
            backend->signal(SIGTERM);
            QVERIFY(backend->waitForExit());
        }
        QVERIFY2(
            !backend->output().contains(controlSecret()), "the control secret reached the console");
    }
    // The processes go before the folder they write to.
    m_backends.clear();
    m_data.reset();
}

// Only prepares the process. The test starts it, with startAndWait() if it is to listen or start()
// if it is to fail, and can change its environment before that.
BackendProcess &TestBackendAccess::launch(const QProcessEnvironment &extra)
{
    m_backends.push_back(std::make_unique<BackendProcess>(m_data->path(), extra));
    return *m_backends.back();
}

void TestBackendAccess::everyRouteNeedsTheSecret_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("servedCode");

    // A start whose body is refused before any hashing: served means 4001 here.
    const QByteArray start = startBody(QString(), QStringLiteral("pw"), QStringLiteral("code"));
    QTest::newRow("status") << QByteArray("GET") << QByteArray("/host/status") << QByteArray()
                            << 2000;
    QTest::newRow("start") << QByteArray("POST") << QByteArray("/host/start") << start << 4001;
    // No host has been started in a row's fresh backend. Stop still answers 2000 and self answers
    // 4041, and both count as served: what matters is that the route itself replied.
    QTest::newRow("stop") << QByteArray("POST") << QByteArray("/host/stop") << QByteArray() << 2000;
    QTest::newRow("self") << QByteArray("GET") << QByteArray("/host/self") << QByteArray() << 4041;
    QTest::newRow("clientInfo") << QByteArray("GET") << QByteArray("/host/clientInfo")
                                << QByteArray() << 2000;
}

void TestBackendAccess::everyRouteNeedsTheSecret()
{
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, body);
    QFETCH(int, servedCode);
    auto &backend = launch();
    QVERIFY(backend.startAndWait());
    // A wrong body type is refused before the secret is looked at, so a request with a body must
    // name its type or it would get 415 and not 401.
    const QByteArray type = body.isEmpty() ? QByteArray() : "Content-Type: application/json\r\n";
    const QByteArray right = controlSecret();
    QByteArray sameLength = right;
    // Swaps the last character for one that surely differs: a secret ending in "3a" then ends in
    // "3b", and one ending in "37" ends in "3a".
    sameLength[sameLength.size() - 1] = sameLength.back() == 'a' ? 'b' : 'a';

    // headers goes into the request head as it stands, so it is either empty or whole lines, each
    // with its CRLF. name tells which case failed.
    struct Credential
    {
        const char *name;
        QByteArray headers;
        bool served;
    };
    // Near misses around the one right form. The right header sent twice is refused as well, while
    // the scheme may be written in any case.
    const Credential credentials[] = {
        {"none", {}, false},
        {"wrong", bearer("0123456789abcdef0123456789abcdef"), false},
        {"same length, last character off", bearer(sameLength), false},
        {"prefix", bearer(right.chopped(1)), false},
        {"longer", bearer(right + 'a'), false},
        {"empty", "Authorization: Bearer \r\n", false},
        {"scheme only", "Authorization: Bearer\r\n", false},
        {"basic scheme", "Authorization: Basic " + right + "\r\n", false},
        {"no space after the scheme", "Authorization: Bearer" + right + "\r\n", false},
        {"twice", bearer(right) + bearer(right), false},
        {"right", bearer(right), true},
        {"scheme in another case", "Authorization: bEARER " + right + "\r\n", true},
    };
    for (const Credential &c : credentials) {
        const HttpReply reply = exchange(bareRequest(method, path, body, type + c.headers));
        QVERIFY2(reply.complete, c.name);
        if (c.served) {
            // A served request has HTTP status 200 whatever its outcome, which is in the JSON
            // code; a refused one also shows in the HTTP status.
            QVERIFY2(reply.status == 200, c.name);
            QVERIFY2(reply.code() == servedCode, c.name);
        } else {
            QVERIFY2(reply.status == 401, c.name);
            QVERIFY2(reply.code() == 4010, c.name);
            QVERIFY2(reply.header("WWW-Authenticate").startsWith("Bearer "), c.name);
            QVERIFY2(!reply.json().value(u"message").toString().isEmpty(), c.name);
            QVERIFY2(reply.json().value(u"data").toObject().isEmpty(), c.name);
        }
    }
    // The checks that come first stay first: a foreign Host or an Origin is 403 without the
    // secret, a wrong body type 415.
    QCOMPARE(exchange(bareRequest(method, path, body, type + "Origin: null\r\n")).status, 403);
    QCOMPARE(exchange("GET /host/status HTTP/1.1\r\nHost: evil.example:60703\r\n\r\n").status, 403);
    QCOMPARE(
        exchange(bareRequest("POST", "/host/start", "x", "Content-Type: text/plain\r\n")).status,
        415);
    // The comma expression first lets the process take in new output for up to 50 ms, then
    // searches all of it. The console line may arrive later than the reply, so one look would not
    // do.
    QTRY_VERIFY_WITH_TIMEOUT((backend.process().waitForReadyRead(50),
                                 backend.standardOutput().contains(": 4010 wrong control token")),
        kWaitMs);
}

void TestBackendAccess::refusedRequestChangesNothing()
{
    auto &backend = launch();
    QVERIFY(backend.startAndWait());
    const QByteArray json = "Content-Type: application/json\r\n";
    const QByteArray alice
        = startBody(QStringLiteral("alice"), QStringLiteral("alice-pw"), QStringLiteral("c1"));
    // Gives the backend a running host and a stored account, so that there is something a refused
    // request could change.
    QCOMPARE(exchange(request("POST", "/host/start", alice, json)).code(), 2000);

    // Without the secret: no stop, and no account of someone else's.
    QCOMPARE(exchange(bareRequest("POST", "/host/stop")).status, 401);
    const QByteArray mallory
        = startBody(QStringLiteral("mallory"), QStringLiteral("m-pw"), QStringLiteral("c2"));
    QCOMPARE(exchange(bareRequest("POST", "/host/start", mallory, json)).status, 401);
    QCOMPARE(exchange(bareRequest("POST", "/host/start", mallory, json + bearer("x"))).status, 401);

    const HttpReply status = exchange(request("GET", "/host/status"));
    QCOMPARE(status.code(), 2000);
    // toInt(-1) turns a missing status into a failure, where a plain toInt() would give 0 and
    // pass.
    QVERIFY(status.json().value(u"data").toObject().value(u"status").toInt(-1) >= 0);
    const HttpReply self = exchange(request("GET", "/host/self"));
    QCOMPARE(self.json().value(u"data").toObject().value(u"selfPeerID").toString(),
        QStringLiteral("alice"));
    // Reads the store from disk as well, since an account could be written there without showing
    // in the replies.
    QFile store(m_data->filePath(QStringLiteral("VantorelleBackend/accounts.json")));
    QVERIFY(store.open(QIODevice::ReadOnly));
    const QByteArray accounts = store.readAll();
    QVERIFY(accounts.contains("\"alice\""));
    QVERIFY(!accounts.contains("mallory"));
    QVERIFY(!backend.standardOutput().contains("host stopped"));
}

void TestBackendAccess::handedOverSecretIsInTheTokenFile()
{
    auto &backend = launch();
    QVERIFY(backend.startAndWait());
    // Being ready to listen does not mean that the token file is written, so this waits for the
    // line that names it before opening it.
    QTRY_VERIFY_WITH_TIMEOUT((backend.process().waitForReadyRead(50),
                                 backend.standardOutput().contains("control token in ")),
        kWaitMs);
    QFile token(backend.tokenPath());
    QVERIFY(token.open(QIODevice::ReadOnly));
    // Compared whole, with the newline at the end; scripts that read the file have to strip it.
    QCOMPARE(token.readAll(), controlSecret() + '\n');
    QCOMPARE(mode(backend.tokenPath()), 0600);
    QCOMPARE(mode(QFileInfo(backend.tokenPath()).absolutePath()), 0700);
    QVERIFY(backend.standardOutput().contains(backend.tokenPath().toUtf8()));

    // The certificate of the key pair handed over beside it, for scripts to pin.
    const QString pem = QFileInfo(backend.tokenPath()).absolutePath() + "/control.pem";
    QFile certificate(pem);
    QVERIFY(certificate.open(QIODevice::ReadOnly));
    QCOMPARE(certificate.readAll(), controlIdentity().certificatePem);
    QCOMPARE(mode(pem), 0600);

    // Gone from its environment, bytes included: the secret and the private key.
    QFile environ(QStringLiteral("/proc/%1/environ").arg(backend.process().processId()));
    QVERIFY(environ.open(QIODevice::ReadOnly));
    // The kernel shows the memory in which the environment was first laid out. Taking a variable
    // out with unsetenv() leaves its bytes there, so this passes only if they were overwritten.
    const QByteArray left = environ.readAll();
    QVERIFY(!left.contains(controlSecret()));
    const QByteArray keyBody = controlIdentity().keyPem.split('\n').value(1);
    QVERIFY(keyBody.size() > 16);
    QVERIFY(!left.contains(keyBody));

    // Removed when it ends.
    backend.signal(SIGTERM);
    QVERIFY(backend.waitForExit());
    // Exit code 0 shows that the backend handles SIGTERM as an orderly end, in which it also
    // removes both files.
    QCOMPARE(backend.process().exitCode(), 0);
    QVERIFY(!QFile::exists(backend.tokenPath()));
    QVERIFY(!QFile::exists(pem));
}

void TestBackendAccess::ownSecretWithoutOneHandedOver()
{
    // Started by hand: it makes its own and scripts read it from the file.
    QProcessEnvironment extra;
    // BackendProcess puts controlSecret() into the environment by itself. An empty value here
    // makes it take the variable out again.
    extra.insert(QStringLiteral("VANTORELLE_CONTROL_SECRET"), QString());
    extra.insert(QLatin1String(ControlIdentity::kCertificateVariable), QString());
    auto &backend = launch(extra);
    QVERIFY(backend.startAndWait());
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(backend.tokenPath()), kWaitMs);
    QFile token(backend.tokenPath());
    QVERIFY(token.open(QIODevice::ReadOnly));
    const QByteArray own = token.readAll().trimmed();
    QCOMPARE(own.size(), 64);
    // fromHex() skips characters that are not hex digits and toHex() writes lower case, so only
    // lower-case hex survives the round trip. Its 64 digits stand for 32 bytes.
    QVERIFY(QByteArray::fromHex(own).toHex() == own);
    QVERIFY(own != controlSecret());
    // A key pair of its own, whose certificate scripts pin.
    QFile certificate(QFileInfo(backend.tokenPath()).absolutePath() + "/control.pem");
    QVERIFY(certificate.open(QIODevice::ReadOnly));
    const QByteArray ownPem = certificate.readAll();
    QVERIFY(!QSslCertificate(ownPem, QSsl::Pem).isNull());
    QVERIFY(ownPem != controlIdentity().certificatePem);

    const QByteArray status = bareRequest("GET", "/host/status", {}, bearer(own));
    QCOMPARE(exchange(status, kPort, ownPem).code(), 2000);
    // Pins the right certificate, so the 401 is due to the secret: the one the rig hands to other
    // backends does not open this one.
    QCOMPARE(exchange(request("GET", "/host/status"), kPort, ownPem).status, 401);
    // Whoever pins another certificate gets no connection, so sends nothing.
    QCOMPARE(exchange(status).status, 0);
    // Every start makes another.
    backend.signal(SIGINT);
    // The port must be free before the second backend can listen. This also covers SIGINT, where
    // the other tests end the backend with SIGTERM.
    QVERIFY(backend.waitForExit());
    QVERIFY(!QFile::exists(backend.tokenPath()));
    auto &again = launch(extra);
    QVERIFY(again.startAndWait());
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(again.tokenPath()), kWaitMs);
    QFile next(again.tokenPath());
    QVERIFY(next.open(QIODevice::ReadOnly));
    QVERIFY(next.readAll().trimmed() != own);
}

void TestBackendAccess::tokenFolderFallback_data()
{
    QTest::addColumn<QString>("runtime"); // "" unset, "open": a folder others may enter
    QTest::newRow("no runtime folder") << QString();
    QTest::newRow("runtime folder not private") << QStringLiteral("open");
}

void TestBackendAccess::tokenFolderFallback()
{
    QFETCH(QString, runtime);
    QTemporaryDir open;
    QProcessEnvironment extra;
    if (runtime == QLatin1String("open")) {
        // QTemporaryDir makes its folder for the owner alone. Adding read and enter for others
        // makes it 0705, which the backend must not accept for its token.
        QVERIFY(QFile::setPermissions(open.path(),
            QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther
                | QFile::ExeOther));
        extra.insert(QStringLiteral("XDG_RUNTIME_DIR"), open.path());
    } else {
        // Replaces the private runtime folder that BackendProcess would otherwise name, and which
        // the backend would use.
        extra.insert(QStringLiteral("XDG_RUNTIME_DIR"), QString());
    }
    auto &backend = launch(extra);
    QVERIFY(backend.startAndWait());
    // Spelled out from the data folder, because tokenPath() follows XDG_RUNTIME_DIR and would name
    // a file that is not written here.
    const QString path = m_data->filePath(QStringLiteral("VantorelleBackend/run/control.token"));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(path), kWaitMs);
    QCOMPARE(mode(path), 0600);
    QCOMPARE(mode(QFileInfo(path).absolutePath()), 0700);
    // The folder that was turned down must not hold a copy of the token either.
    QVERIFY(!QFile::exists(open.filePath(QStringLiteral("VantorelleBackend/control.token"))));
    backend.signal(SIGTERM);
    QVERIFY(backend.waitForExit());
    QVERIFY(!QFile::exists(path));
}

void TestBackendAccess::unusableKeyPairEndsIt_data()
{
    QTest::addColumn<QByteArray>("certificate"); // "-": not set
    QTest::addColumn<QByteArray>("key");
    const ControlIdentity other = ControlIdentity::generate();
    const QByteArray pem = controlIdentity().certificatePem;
    const QByteArray key = controlIdentity().keyPem;
    QTest::newRow("certificate only") << pem << QByteArray("-");
    QTest::newRow("key only") << QByteArray("-") << key;
    QTest::newRow("not PEM") << QByteArray("certificate") << key;
    // Certificate and key are each valid here but come from different pairs, so checking them one
    // by one would not find the fault.
    QTest::newRow("another's key") << pem << other.keyPem;
    QTest::newRow("key cut short") << pem << key.first(key.size() / 2);
}

void TestBackendAccess::unusableKeyPairEndsIt()
{
    QFETCH(QByteArray, certificate);
    QFETCH(QByteArray, key);
    auto &backend = launch();
    // Starts from the environment that launch() prepared and replaces only the pair, so the secret
    // stays usable and cannot be what ends the backend.
    QProcessEnvironment env = backend.process().processEnvironment();
    // "-" removes the variable altogether, which is another case than a variable with an unusable
    // value.
    const auto set = [&env](const char *name, const QByteArray &value) {
        if (value == "-")
            env.remove(QLatin1String(name));
        else
            env.insert(QLatin1String(name), QString::fromLatin1(value));
    };
    set(ControlIdentity::kCertificateVariable, certificate);
    set(ControlIdentity::kKeyVariable, key);
    backend.process().setProcessEnvironment(env);
    // Not startAndWait(), as this backend is to end without ever listening. waitForExit() also
    // gathers the error text checked below.
    backend.start();
    QVERIFY(backend.waitForExit());
    QCOMPARE(backend.process().exitCode(), 2);
    QVERIFY2(backend.standardError().contains(
                 "VANTORELLE_CONTROL_CERTIFICATE and VANTORELLE_CONTROL_KEY must hold"),
        backend.output().constData());
    // The message names the variables but must not quote the key it was given.
    QVERIFY(!backend.output().contains("PRIVATE KEY"));
    QVERIFY(!QFile::exists(backend.tokenPath()));
}

void TestBackendAccess::unusableSecretEndsIt_data()
{
    QTest::addColumn<QString>("secret");
    // 31 characters, against 257 in the next row. The last two rows have 33 and 32, more than this
    // one, so there it is the space or the é that makes the secret unusable.
    QTest::newRow("too short") << QStringLiteral("0123456789abcdef0123456789abcde");
    QTest::newRow("too long") << QString(257, u'a');
    QTest::newRow("a space") << QStringLiteral("0123456789abcdef 0123456789abcdef");
    QTest::newRow("not ASCII") << QStringLiteral("0123456789abcdef0123456789abcdeé");
}

void TestBackendAccess::unusableSecretEndsIt()
{
    QFETCH(QString, secret);
    QProcessEnvironment extra;
    extra.insert(QStringLiteral("VANTORELLE_CONTROL_SECRET"), secret);
    auto &backend = launch(extra);
    backend.start();
    QVERIFY(backend.waitForExit());
    QCOMPARE(backend.process().exitCode(), 2);
    QVERIFY(backend.standardError().contains("VANTORELLE_CONTROL_SECRET must be"));
    // cleanup() looks only for controlSecret(), so the secret of this row needs a search of its
    // own.
    QVERIFY(!backend.output().contains(secret.toUtf8()));
    QVERIFY(!QFile::exists(backend.tokenPath()));
}

void TestBackendAccess::heldConnectionsDoNotKeepTheUserOut()
{
    auto &backend = launch();
    QVERIFY(backend.startAndWait());
    // Slow heads and bodies, then 200 connections that send nothing, all held open at once.
    // Those that send nothing do not even start their TLS handshake.
    std::vector<std::unique_ptr<QTcpSocket>> held;
    // Opens one connection and keeps it in held. With no first bytes it stays plain TCP; otherwise
    // the TLS handshake is completed and the bytes are sent.
    const auto open = [&](const QByteArray &first) {
        if (first.isEmpty()) {
            held.push_back(std::make_unique<QTcpSocket>());
            held.back()->connectToHost(QHostAddress::LocalHost, kPort);
            QVERIFY(held.back()->waitForConnected(kWaitMs));
            return;
        }
        auto socket = std::make_unique<QSslSocket>();
        QVERIFY(connectControl(*socket));
        socket->write(first);
        socket->flush();
        held.push_back(std::move(socket));
    };
    for (int i = 0; i < 10; ++i) {
        // Lacks the blank line that ends a head, so the backend goes on waiting for more headers.
        open("GET /host/status HTTP/1.1\r\nHost: 127.0.0.1:60703\r\n");
        // Announces 100 bytes of body, but chopping 90 leaves 10, so the body stays unfinished.
        open(request(
            "POST", "/host/start", QByteArray(100, ' '), "Content-Type: application/json\r\n")
                 .chopped(90));
    }
    for (int i = 0; i < 200; ++i)
        open({});
    // Gives the backend time to take in all 220 connections before the timed request.
    QTest::qWait(200);

    QElapsedTimer clock;
    clock.start();
    const HttpReply reply = exchange(request("GET", "/host/status"));
    const qint64 took = clock.elapsed();
    QCOMPARE(reply.code(), 2000);
    QVERIFY2(took < 1000, qPrintable(QStringLiteral("answered after %1 ms").arg(took)));

    // At most 64 at once: the ones waiting longest made room, the oldest first.
    int open64 = 0;
    for (auto &s : held)
        open64 += stillOpen(*s) ? 1 : 0;
    // The request above took one of the 64 places, which leaves at most 63 to the held
    // connections. The first one opened must be gone and the last one still there.
    QVERIFY2(open64 <= 63, qPrintable(QString::number(open64)));
    QVERIFY(!stillOpen(*held.front()));
    QVERIFY(stillOpen(*held.back()));
}

void TestBackendAccess::slowAndIdleCallersClosedAtTheirLimits()
{
    auto &backend = launch();
    QVERIFY(backend.startAndWait());
    // silent never even starts its TLS handshake.
    QTcpSocket silent;
    silent.connectToHost(QHostAddress::LocalHost, kPort);
    QVERIFY(silent.waitForConnected(kWaitMs));
    QSslSocket slowHead, slowBody, idle;
    for (QSslSocket *s : {&slowHead, &slowBody, &idle})
        QVERIFY(connectControl(*s));
    QElapsedTimer clock;
    clock.start();
    const QByteArray head = request("GET", "/host/status");
    const QByteArray post = request(
        "POST", "/host/start", QByteArray(100, ' '), "Content-Type: application/json\r\n");
    // The head goes out whole and announces 100 bytes of body, none of which is sent yet. The loop
    // adds about one a second, so 14 seconds cannot complete it.
    slowBody.write(post.chopped(100));
    idle.write(head);
    // One byte a second keeps neither request alive past its limit.
    qsizetype sent = 0;
    QByteArray idleReply;
    qint64 silentClosed = -1, headClosed = -1, bodyClosed = -1;
    while (clock.elapsed() < 14'000) {
        QTest::qWait(250);
        // After 1 second byte 0 goes out, after 2 seconds byte 1, and so on. The last byte of the
        // head is held back, so the request can never become complete.
        if (clock.elapsed() / 1000 > sent && sent < head.size() - 1) {
            slowHead.write(head.mid(sent, 1));
            if (slowBody.state() == QAbstractSocket::ConnectedState)
                slowBody.write(" ");
            ++sent;
        }
        idleReply += idle.readAll();
        const auto closedAt = [&](QTcpSocket &s, qint64 &at) {
            // Notes only the first time a socket is found closed. -1 means still open, which fails
            // the range check after the loop.
            if (at < 0 && !stillOpen(s))
                at = clock.elapsed();
        };
        closedAt(silent, silentClosed);
        closedAt(slowHead, headClosed);
        closedAt(slowBody, bodyClosed);
    }
    for (const qint64 at : {silentClosed, headClosed, bodyClosed})
        QVERIFY2(at >= 9'500 && at <= 14'000, qPrintable(QString::number(at)));
    // The one that had its answer stays until it has been idle for a minute.
    QVERIFY(idleReply.contains("\"code\":2000"));
    QVERIFY(stillOpen(idle));
    while (stillOpen(idle) && clock.elapsed() < 75'000)
        QTest::qWait(250);
    // The loop also ends at 75 seconds, so a connection that is never closed fails the upper
    // bound. The lower bound is 59 because its answer came soon after the clock started.
    QVERIFY2(clock.elapsed() >= 59'000 && clock.elapsed() < 75'000,
        qPrintable(QString::number(clock.elapsed())));
    // And the service answers on.
    QCOMPARE(exchange(request("GET", "/host/status")).code(), 2000);
}

void TestBackendAccess::accountsAtMost64()
{
    // 64 accounts registered already (one round each, so that the test need not wait for 64
    // slow hashes): a new one is refused, a registered one still starts.
    const QByteArray salt("0123456789abcdef");
    QJsonArray accounts;
    for (int i = 0; i < 64; ++i) {
        // Account i has the password "pw" and its number, so user63 belongs to pw63, the pair used
        // for the known account at the end.
        const QByteArray hash = QPasswordDigestor::deriveKeyPbkdf2(
            QCryptographicHash::Sha256, QByteArray("pw") + QByteArray::number(i), salt, 1, 32);
        accounts.append(QJsonObject {{"peerID", QStringLiteral("user%1").arg(i)},
            {"algorithm", "PBKDF2-HMAC-SHA256"}, {"iterations", 1},
            {"salt", QString::fromLatin1(salt.toBase64())},
            {"hash", QString::fromLatin1(hash.toBase64())}});
    }
    const QString dir = m_data->filePath(QStringLiteral("VantorelleBackend"));
    // The store is written before the backend starts, so that it finds the accounts there.
    QVERIFY(QDir().mkpath(dir));
    QFile store(dir + QStringLiteral("/accounts.json"));
    QVERIFY(store.open(QIODevice::WriteOnly));
    store.write(QJsonDocument(QJsonObject {{"version", 1}, {"accounts", accounts}}).toJson());
    store.close();
    // Taken before the start and compared after the refusal, so neither may change the files in
    // this folder. The token does not disturb this, as it goes to the runtime folder.
    const QByteArray before = allFileContents(dir);

    auto &backend = launch();
    QVERIFY(backend.startAndWait());
    const QByteArray json = "Content-Type: application/json\r\n";
    const HttpReply refused = exchange(request("POST", "/host/start",
        startBody(QStringLiteral("newcomer"), QStringLiteral("pw"), QStringLiteral("c")), json));
    // Unlike a missing secret, a full store is reported in the JSON code, with HTTP status 200.
    QCOMPARE(refused.status, 200);
    QCOMPARE(refused.code(), 4031);
    QVERIFY(refused.json().value(u"message").toString().contains(QLatin1String("64")));
    QCOMPARE(allFileContents(dir), before);
    const HttpReply known = exchange(request("POST", "/host/start",
        startBody(QStringLiteral("user63"), QStringLiteral("pw63"), QStringLiteral("c")), json));
    // The store is still full, so the limit applies to adding an account and not to using one.
    QCOMPARE(known.code(), 2000);
}

QTEST_GUILESS_MAIN(TestBackendAccess)
#include "tst_backend_access.moc"
