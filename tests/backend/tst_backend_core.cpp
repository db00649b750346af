// The backend's parts without a process or a port: the HTTP reader, the host service's table,
// password hashing, the account store and the reply envelope.
#include "account_store.h"
#include "common/console.h"
#include "common/constant_time.h"
#include "control_reply.h"
#include "host_service.h"
#include "http_request_parser.h"
#include "password_hash.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

// Exercises the backend's building blocks by direct calls, with no event loop work or sockets
// needed. The parser is fed raw bytes and asked for requests until it wants more or fails; the
// host service is driven through start, connections and stop; the store writes to temporary
// directories. Slots whose names end in _data fill a table, and Qt Test runs the slot of the same
// name once for each row, fetching columns by name, so column names and types must agree in both.
// Each test builds its own objects, so tests don't depend on each other's order.
class TestBackendCore : public QObject
{
    Q_OBJECT

private slots:
    void parserReadsRequests_data();
    void parserReadsRequests();
    void parserRefuses_data();
    void parserRefuses();
    void parserAnyFragmentation();
    void parserRefusesLongHeadBeforeItEnds();
    void parserHeadLimitInAnyPieces_data();
    void parserHeadLimitInAnyPieces();

    void hostTableKeepsFirstConnectionOrder();
    void hostStopClearsEverything();
    void hostPairingCode();

    void pbkdf2KnownVectors();
    void saltsAreRandom();
    void constantTimeEqual();

    void storeRoundTripUserOnly();
    void storeAbsentFileIsEmpty();
    void storeRefusesDamagedFile_data();
    void storeRefusesDamagedFile();

    void jsonStringsSurviveParsing_data();
    void jsonStringsSurviveParsing();

    void printableKeepsCharactersWhole_data();
    void printableKeepsCharactersWhole();
};

void TestBackendCore::parserReadsRequests_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("keepAlive");

    QTest::newRow("get") << QByteArray("GET /host/status HTTP/1.1\r\nHost: 127.0.0.1:60703\r\n\r\n")
                         << QByteArray("GET") << QByteArray("/host/status")
                         << QByteArray("127.0.0.1:60703") << QByteArray() << true;
    // Header names match in any case and the padding around a value is dropped: "hOsT:   x  " is
    // found under "host" as "x".
    QTest::newRow("post body") << QByteArray(
        "POST /host/start HTTP/1.1\r\nhOsT:   x  \r\nContent-Length: 2\r\n\r\n{}")
                               << QByteArray("POST") << QByteArray("/host/start") << QByteArray("x")
                               << QByteArray("{}") << true;
    QTest::newRow("query cut from path")
        << QByteArray("GET /host/self?a=1 HTTP/1.1\r\nHost: h\r\n\r\n") << QByteArray("GET")
        << QByteArray("/host/self") << QByteArray("h") << QByteArray() << true;
    QTest::newRow("bare LF lines") << QByteArray("GET / HTTP/1.1\nHost: h\n\n") << QByteArray("GET")
                                   << QByteArray("/") << QByteArray("h") << QByteArray() << true;
    // Blank lines ahead of the request line are skipped, so they don't count as an empty head.
    QTest::newRow("leading blank lines")
        << QByteArray("\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n") << QByteArray("GET")
        << QByteArray("/") << QByteArray("h") << QByteArray() << true;
    // Connection is a comma-separated list compared without regard to case, and "Close" wins
    // although "keep-alive" stands before it.
    QTest::newRow("connection close")
        << QByteArray("GET / HTTP/1.1\r\nHost: h\r\nConnection: keep-alive, Close\r\n\r\n")
        << QByteArray("GET") << QByteArray("/") << QByteArray("h") << QByteArray() << false;
    // HTTP/1.0 closes by default and stays open only when asked, the reverse of HTTP/1.1.
    QTest::newRow("http/1.0 closes")
        << QByteArray("GET / HTTP/1.0\r\nHost: h\r\n\r\n") << QByteArray("GET") << QByteArray("/")
        << QByteArray("h") << QByteArray() << false;
    QTest::newRow("http/1.0 keep-alive")
        << QByteArray("GET / HTTP/1.0\r\nHost: h\r\nConnection: keep-alive\r\n\r\n")
        << QByteArray("GET") << QByteArray("/") << QByteArray("h") << QByteArray() << true;
    // 65536 bytes is the largest body accepted; the refusal table has the neighbouring case, where
    // a declared 65537 gives 413.
    QTest::newRow("body at the limit")
        << (QByteArray("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 65536\r\n\r\n")
               + QByteArray(65536, 'x'))
        << QByteArray("POST") << QByteArray("/") << QByteArray("h") << QByteArray(65536, 'x')
        << true;
    // A repeated Content-Length is tolerated only because both say 1. The lengths 1 and 2 together
    // are refused, since the end of the body would be unclear.
    QTest::newRow("repeated equal lengths")
        << QByteArray(
               "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nz")
        << QByteArray("POST") << QByteArray("/") << QByteArray("h") << QByteArray("z") << true;
}

void TestBackendCore::parserReadsRequests()
{
    QFETCH(QByteArray, raw);
    HttpRequestParser parser;
    parser.feed(raw);
    HttpRequest request;
    HttpParseError error;
    QCOMPARE(parser.next(&request, &error), HttpRequestParser::Result::Request);
    QTEST(request.method, "method");
    QTEST(request.path, "path");
    // Header lookup returns a list, because a name may occur more than once. The size check also
    // makes front() on the next line valid.
    QCOMPARE(request.values("host").size(), 1);
    QTEST(request.values("host").front(), "host");
    QTEST(request.body, "body");
    QTEST(request.keepAlive, "keepAlive");
    // Head and body must both have been consumed: no second request appears and no byte stays
    // buffered, where it would be read as the start of the next request.
    QCOMPARE(parser.next(&request, &error), HttpRequestParser::Result::NeedMore);
    QCOMPARE(parser.bufferedBytes(), 0);
}

void TestBackendCore::parserRefuses_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<int>("status");

    const QByteArray host = "Host: h\r\n";
    // Only the declared length is over the limit and no body follows, so the refusal has to come
    // from the header alone, before a body is collected.
    QTest::newRow("body over 64 KiB")
        << ("POST / HTTP/1.1\r\n" + host + "Content-Length: 65537\r\n\r\n") << 413;
    // The number has 17 digits, too many for 32 bits but not for 64. It must count as too large
    // (413), neither wrapping to a small length nor being taken for bad syntax (400).
    QTest::newRow("huge length") << ("POST / HTTP/1.1\r\n" + host
        + "Content-Length: 99999999999999999\r\n\r\n")
                                 << 413;
    // Bodies are accepted by Content-Length only, so a chunked one gets 411, Length Required.
    QTest::newRow("chunked") << ("POST / HTTP/1.1\r\n" + host
        + "Transfer-Encoding: chunked\r\n\r\n")
                             << 411;
    QTest::newRow("negative length")
        << ("POST / HTTP/1.1\r\n" + host + "Content-Length: -1\r\n\r\n") << 400;
    // Number conversions often accept a leading plus sign; a length here has to be digits only.
    QTest::newRow("length with sign")
        << ("POST / HTTP/1.1\r\n" + host + "Content-Length: +1\r\n\r\n") << 400;
    QTest::newRow("conflicting lengths")
        << ("POST / HTTP/1.1\r\n" + host + "Content-Length: 1\r\nContent-Length: 2\r\n\r\n") << 400;
    QTest::newRow("no version") << QByteArray("GET /\r\n\r\n") << 400;
    QTest::newRow("two spaces") << QByteArray("GET  / HTTP/1.1\r\n\r\n") << 400;
    QTest::newRow("absolute target") << QByteArray("GET http://h/ HTTP/1.1\r\n\r\n") << 400;
    // The protocol name is right and only the version is unsupported, hence 505. Another protocol
    // name, as in the next row, is a malformed request and gives 400.
    QTest::newRow("http/2") << QByteArray("GET / HTTP/2.0\r\n\r\n") << 505;
    QTest::newRow("not http") << QByteArray("GET / FTP/1.1\r\n\r\n") << 400;
    QTest::newRow("garbage") << QByteArray("\x16\x03\x01\x02\x05\x01\r\n\r\n") << 400;
    // A line starting with a space would continue the header above it in the old folded form. It
    // is refused, not joined to that value.
    QTest::newRow("folded header") << ("GET / HTTP/1.1\r\n" + host + " more\r\n\r\n") << 400;
    QTest::newRow("space before colon") << QByteArray("GET / HTTP/1.1\r\nHost : h\r\n\r\n") << 400;
    QTest::newRow("no colon") << QByteArray("GET / HTTP/1.1\r\nHost\r\n\r\n") << 400;
    QTest::newRow("control in value") << QByteArray("GET / HTTP/1.1\r\nX: a\x01z\r\n\r\n") << 400;
    // The value alone fills 16384 bytes, so together with the request line and the header name the
    // head is over the limit.
    QTest::newRow("head over 16 KiB")
        << ("GET / HTTP/1.1\r\nX: " + QByteArray(16 * 1024, 'a') + "\r\n\r\n") << 431;
}

void TestBackendCore::parserRefuses()
{
    QFETCH(QByteArray, raw);
    HttpRequestParser parser;
    parser.feed(raw);
    HttpRequest request;
    HttpParseError error;
    QCOMPARE(parser.next(&request, &error), HttpRequestParser::Result::Error);
    QTEST(error.status, "status");
    QVERIFY(!error.reason.isEmpty());
    // Once failed, the stream stays failed and holds nothing.
    parser.feed("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    // The bytes fed just before are a valid request, so an error here shows that the parser
    // doesn't resume after a failure. After bad input there is no reliable place where the next
    // request begins.
    QCOMPARE(parser.next(&request, &error), HttpRequestParser::Result::Error);
}

void TestBackendCore::parserAnyFragmentation()
{
    // Two requests back to back, cut into two pieces at every position.
    const QByteArray raw = "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello"
                           "GET /b?q HTTP/1.1\r\nHost: h\r\n\r\n";
    // Both ends are included, so the first or the second piece is also empty once and an empty
    // feed must do no harm.
    for (qsizetype cut = 0; cut <= raw.size(); ++cut) {
        HttpRequestParser parser;
        QList<HttpRequest> got;
        HttpRequest request;
        HttpParseError error;
        for (const QByteArray &piece : {raw.first(cut), raw.sliced(cut)}) {
            parser.feed(piece);
            HttpRequestParser::Result result;
            // One piece can complete both requests, so next() is called until it stops returning
            // one. Asking only once per feed would leave the second request waiting in the buffer.
            while ((result = parser.next(&request, &error)) == HttpRequestParser::Result::Request)
                got.append(request);
            // Between pieces an incomplete request is no error, and after the last piece the empty
            // buffer gives the same result.
            QCOMPARE(result, HttpRequestParser::Result::NeedMore);
        }
        QCOMPARE(got.size(), 2);
        QCOMPARE(got[0].path, QByteArray("/a"));
        QCOMPARE(got[0].body, QByteArray("hello"));
        QCOMPARE(got[1].path, QByteArray("/b"));
        // The target keeps the query that the path drops: "/b?q" against "/b".
        QCOMPARE(got[1].target, QByteArray("/b?q"));
        // The same request object receives both results, so this also catches "hello" left over
        // from the first one.
        QVERIFY(got[1].body.isEmpty());
    }
}

void TestBackendCore::parserRefusesLongHeadBeforeItEnds()
{
    // A head that never ends is refused once it passes the limit, not buffered for ever.
    HttpRequestParser parser;
    HttpRequest request;
    HttpParseError error;
    parser.feed("GET / HTTP/1.1\r\nX: ");
    for (int i = 0; i < 20; ++i) {
        parser.feed(QByteArray(1024, 'a'));
        if (parser.next(&request, &error) == HttpRequestParser::Result::Error) {
            QCOMPARE(error.status, 431);
            // The opening piece has 19 bytes. After i = 14 the head holds 19 + 15 * 1024 = 15379
            // bytes, still under 16384; after i = 15 it holds 16403. An earlier refusal would mean
            // that the limit is too low.
            QVERIFY(i >= 15);
            return;
        }
    }
    QFAIL("a head of 20 KiB was not refused");
}

void TestBackendCore::parserHeadLimitInAnyPieces_data()
{
    QTest::addColumn<qsizetype>("headBytes"); // up to and including the last header's LF
    QTest::addColumn<QByteArray>("emptyLine");
    QTest::addColumn<bool>("accepted");
    // The empty line that ends the head isn't counted. That is why 16384 bytes pass with either
    // ending, and one byte more fails with either.
    QTest::newRow("at the limit, CR LF") << qsizetype(16 * 1024) << QByteArray("\r\n") << true;
    QTest::newRow("at the limit, LF") << qsizetype(16 * 1024) << QByteArray("\n") << true;
    QTest::newRow("one below") << qsizetype(16 * 1024 - 1) << QByteArray("\r\n") << true;
    QTest::newRow("one over, CR LF") << qsizetype(16 * 1024 + 1) << QByteArray("\r\n") << false;
    QTest::newRow("one over, LF") << qsizetype(16 * 1024 + 1) << QByteArray("\n") << false;
}

void TestBackendCore::parserHeadLimitInAnyPieces()
{
    // Whether a head fits must not depend on where the socket cuts it, also within the empty
    // line that ends it.
    QFETCH(qsizetype, headBytes);
    QFETCH(QByteArray, emptyLine);
    QFETCH(bool, accepted);
    QByteArray head = "GET /host/status HTTP/1.1\r\nHost: h\r\nX: ";
    // Pads the X header to the exact size. The text so far has 39 bytes and the closing CR LF
    // takes 2, so a head of 16384 bytes needs 16343 letters.
    head += QByteArray(headBytes - head.size() - 2, 'a') + "\r\n";
    QCOMPARE(head.size(), headBytes);
    const QByteArray raw = head + emptyLine;
    // Starts just before the CR LF of the last header and ends with everything in one piece. At
    // the limit with CR LF these are the cuts 16382 to 16386, which include one between the CR and
    // LF of the empty line.
    for (qsizetype cut = headBytes - 2; cut <= raw.size(); ++cut) {
        HttpRequestParser parser;
        HttpRequest request;
        HttpParseError error;
        parser.feed(raw.first(cut));
        HttpRequestParser::Result result = parser.next(&request, &error);
        // A head over the limit may be refused on the first piece already, and the last cut
        // delivers the whole request at once. The rest is fed only when the parser asks for more,
        // so the final result is compared, not the moment it comes.
        if (result == HttpRequestParser::Result::NeedMore) {
            parser.feed(raw.sliced(cut));
            result = parser.next(&request, &error);
        }
        if (accepted) {
            QCOMPARE(result, HttpRequestParser::Result::Request);
            QCOMPARE(request.path, QByteArray("/host/status"));
            QCOMPARE(request.headers.size(), 2);
        } else {
            QCOMPARE(result, HttpRequestParser::Result::Error);
            QCOMPARE(error.status, 431);
        }
    }
}

void TestBackendCore::hostTableKeepsFirstConnectionOrder()
{
    HostService host;
    QVERIFY(!host.connectionOpened(QStringLiteral("early"))); // nothing recorded while stopped
    host.start(QStringLiteral("me"), QStringLiteral("code"));
    QVERIFY(host.isRunning());
    QCOMPARE(host.openConnections(), 0);
    QVERIFY(host.clients().empty());

    // The IDs are neither in alphabetical order nor grouped, so a table sorted by name would fail
    // the comparison below.
    for (const char *id : {"zeta", "alpha", "zeta", "mid", "zeta"})
        QVERIFY(host.connectionOpened(QString::fromLatin1(id)));
    using Table = HostService::ClientTable;
    QCOMPARE(host.clients(),
        (Table {{QStringLiteral("zeta"), 3}, {QStringLiteral("alpha"), 1},
            {QStringLiteral("mid"), 1}}));
    // The total counts connections, not clients: 3 + 1 + 1.
    QCOMPARE(host.openConnections(), 5);

    host.connectionClosed(QStringLiteral("alpha")); // its last: it leaves the table
    host.connectionClosed(QStringLiteral("zeta"));
    // Closing an ID that isn't in the table changes nothing; the counts below must not go down for
    // it.
    host.connectionClosed(QStringLiteral("unknown"));
    QCOMPARE(host.clients(), (Table {{QStringLiteral("zeta"), 2}, {QStringLiteral("mid"), 1}}));
    QVERIFY(host.connectionOpened(QStringLiteral("alpha")));
    // Since alpha left the table with its last connection, it comes back as a new client behind
    // mid and doesn't regain its old place. The total is then 2 + 1 + 1.
    QCOMPARE(host.clients().back(), (std::pair {QStringLiteral("alpha"), 1}));
    QCOMPARE(host.openConnections(), 4);
}

void TestBackendCore::hostStopClearsEverything()
{
    HostService host;
    QSignalSpy stopping(&host, &HostService::stopping);
    // Stopping a host that isn't running returns false and emits nothing, so listeners aren't told
    // of an end that didn't happen.
    QVERIFY(!host.stop());
    QCOMPARE(stopping.size(), 0);

    host.start(QStringLiteral("me"), QStringLiteral("code"));
    host.connectionOpened(QStringLiteral("c"));
    // The tunnel closes its connections on stopping(), while the table is still there.
    int seenOpen = -1;
    // The slot runs inside stop(), as both objects live in the same thread. The start value -1
    // tells a slot that never ran from one that saw an empty table.
    connect(&host, &HostService::stopping, this, [&] { seenOpen = host.openConnections(); });
    QVERIFY(host.stop());
    QCOMPARE(stopping.size(), 1);
    // One connection is still counted during the signal. If stop() cleared the table before
    // emitting, this would be 0.
    QCOMPARE(seenOpen, 1);
    QVERIFY(!host.isRunning());
    QVERIFY(host.account().isEmpty());
    QCOMPARE(host.openConnections(), 0);
    QVERIFY(host.clients().empty());
    // The code that was valid a moment ago must not match after the stop, or a client could still
    // pair with a stopped host.
    QVERIFY(!host.pairingCodeMatches(QStringLiteral("code")));
}

void TestBackendCore::hostPairingCode()
{
    HostService host;
    host.start(QStringLiteral("me"), QStringLiteral("first"));
    QVERIFY(host.pairingCodeMatches(QStringLiteral("first")));
    // A correct beginning isn't enough: the whole code has to match.
    QVERIFY(!host.pairingCodeMatches(QStringLiteral("firs")));
    QVERIFY(!host.pairingCodeMatches(QString()));
    // Starting again without a stop replaces the code at once; the old one must not stay valid
    // beside it.
    host.start(QStringLiteral("me"), QStringLiteral("second")); // replaced, same account
    QVERIFY(!host.pairingCodeMatches(QStringLiteral("first")));
    QVERIFY(host.pairingCodeMatches(QStringLiteral("second")));
    QCOMPARE(host.account(), QStringLiteral("me"));
}

void TestBackendCore::pbkdf2KnownVectors()
{
    // PBKDF2-HMAC-SHA256 test vectors (password "password", salt "salt", 32-byte key).
    QCOMPARE(PasswordHash::derive(QStringLiteral("password"), "salt", 1).toHex(),
        QByteArray("120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b"));
    // One round checks little more than the first HMAC step. 4096 rounds also check that each
    // round feeds the next and that the results are combined.
    QCOMPARE(PasswordHash::derive(QStringLiteral("password"), "salt", 4096).toHex(),
        QByteArray("c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"));
    // A lower bound, so the count can be raised without touching this test. The salt size below is
    // compared exactly.
    QVERIFY(PasswordHash::kIterations >= 200000);
    QCOMPARE(PasswordHash::kSaltBytes, 16);
}

void TestBackendCore::saltsAreRandom()
{
    const QByteArray a = PasswordHash::newSalt();
    const QByteArray b = PasswordHash::newSalt();
    QCOMPARE(a.size(), 16);
    QCOMPARE(b.size(), 16);
    // Two random 16-byte salts are equal with a chance of 1 in 2^128, so this doesn't fail by
    // accident.
    QVERIFY(a != b);
}

void TestBackendCore::constantTimeEqual()
{
    QVERIFY(ConstantTime::equals("abc", "abc"));
    QVERIFY(ConstantTime::equals("", ""));
    QVERIFY(!ConstantTime::equals("abc", "abd"));
    // Different lengths are unequal in either order, even when the shorter value is the beginning
    // of the longer one.
    QVERIFY(!ConstantTime::equals("abc", "ab"));
    QVERIFY(!ConstantTime::equals("ab", "abc"));
    // The explicit size 3 keeps the bytes after the NUL. Built from the literals alone, both
    // arrays would end at "a" and be equal.
    QVERIFY(!ConstantTime::equals(QByteArray("a\0b", 3), QByteArray("a\0c", 3)));
}

void TestBackendCore::storeRoundTripUserOnly()
{
    QTemporaryDir dir;
    // The directory "sub" doesn't exist yet, so save() has to create it.
    const QString path = dir.filePath(QStringLiteral("sub/accounts.json"));
    AccountStore store(path);
    // The values are chosen to be hard to store: an ID with quotes, an umlaut and a character
    // outside the 16-bit range, and hash bytes of 0xfe, which are never valid UTF-8 and can't go
    // into JSON as they are. Differing iteration counts show that each record keeps its own.
    const QList<AccountRecord> records {
        {QStringLiteral("alice \"ü\" 🚀"), 200000, PasswordHash::newSalt(), QByteArray(32, '\x01')},
        {QStringLiteral("bob"), 300000, PasswordHash::newSalt(), QByteArray(32, '\xfe')},
    };
    QString error;
    QVERIFY2(store.save(records, &error), qPrintable(error));
    // Qt reports the rights of the file's owner and of the current user separately. Here they are
    // the same person, so both pairs are set and nothing for group or others.
    QCOMPARE(QFile::permissions(path),
        QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);

    const auto loaded = store.load(&error);
    QVERIFY2(loaded, qPrintable(error));
    QCOMPARE(loaded->size(), 2);
    for (qsizetype i = 0; i < 2; ++i) {
        QCOMPARE(loaded->at(i).peerId, records[i].peerId);
        QCOMPARE(loaded->at(i).iterations, records[i].iterations);
        QCOMPARE(loaded->at(i).salt, records[i].salt);
        QCOMPARE(loaded->at(i).hash, records[i].hash);
    }

    // A rewrite keeps the file the user's alone, also when it had been opened up meanwhile.
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther);
    QVERIFY(store.save(records.first(1), &error));
    QCOMPARE(
        QFile::permissions(path) & (QFile::ReadOther | QFile::ReadGroup), QFile::Permissions());
    // Saving replaces the whole content: bob is gone, not merged back from the earlier file.
    QCOMPARE(store.load(&error)->size(), 1);
}

void TestBackendCore::storeAbsentFileIsEmpty()
{
    QTemporaryDir dir;
    AccountStore store(dir.filePath(QStringLiteral("accounts.json")));
    QString error;
    const auto loaded = store.load(&error);
    // A missing file is a normal first run: the optional holds an empty list. A damaged file gives
    // no value at all, so callers can tell the two apart.
    QVERIFY(loaded);
    QVERIFY(loaded->isEmpty());
}

void TestBackendCore::storeRefusesDamagedFile_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("not json") << QByteArray("{oops");
    QTest::newRow("array") << QByteArray("[]");
    // A file of another format version is refused even though its account list is well formed.
    QTest::newRow("other version") << QByteArray(R"({"version":2,"accounts":[]})");
    QTest::newRow("no accounts") << QByteArray(R"({"version":1})");
    // Four Base64 characters are 3 bytes, not the 32 of a SHA-256 result.
    QTest::newRow("short hash") << QByteArray(
        R"({"version":1,"accounts":[{"peerID":"a","algorithm":"PBKDF2-HMAC-SHA256","iterations":200000,"salt":"AAAA","hash":"AAAA"}]})");
    QTest::newRow("other algorithm") << QByteArray(
        R"({"version":1,"accounts":[{"peerID":"a","algorithm":"MD5","iterations":1,"salt":"AAAA","hash":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}]})");
    // JSON allows 1e12, but it doesn't fit in 32 bits, and deriving a key with that many rounds
    // would practically never end.
    QTest::newRow("absurd iterations") << QByteArray(
        R"({"version":1,"accounts":[{"peerID":"a","algorithm":"PBKDF2-HMAC-SHA256","iterations":1e12,"salt":"AAAA","hash":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}]})");
}

void TestBackendCore::storeRefusesDamagedFile()
{
    QFETCH(QByteArray, content);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("accounts.json"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
    file.close();

    QString error;
    // No value means refused. Reading the file as an empty list would let the next save overwrite
    // the accounts in it.
    QVERIFY(!AccountStore(path).load(&error));
    // The message names the file, so that the user can find what to repair.
    QVERIFY(error.contains(path));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), content); // left for the user to repair
}

void TestBackendCore::jsonStringsSurviveParsing_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("plain") << QStringLiteral("alice");
    QTest::newRow("quotes and backslash") << QStringLiteral("a\"b\\c");
    QTest::newRow("controls") << QString::fromUtf8("\n\r\t\x01\x1f\x7f");
    // U+2028 is a line separator that JSON allows unescaped, and the rocket takes two UTF-16
    // units.
    QTest::newRow("unicode") << QStringLiteral("ü 🚀 \u2028");
    QTest::newRow("empty") << QString();
}

void TestBackendCore::jsonStringsSurviveParsing()
{
    QFETCH(QString, text);
    // Keys in the order written, which QJsonObject would not keep.
    const JsonObject data {
        {QStringLiteral("clients"), JsonObject {{QStringLiteral("z"), 1}, {text, 2}}}};
    // The text is used both as the message and as a key inside the data, so the escaping of values
    // and of keys is tested together.
    const QByteArray json = ControlReply::envelope(2000, text, data);
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    QVERIFY2(doc.isObject(), qPrintable(error.errorString()));
    QCOMPARE(doc.object().value(u"code").toInt(), 2000);
    QCOMPARE(doc.object().value(u"message").toString(), text);
    QCOMPARE(doc.object().value(u"data")[u"clients"][text].toInt(), 2);
    // The order is checked on the raw bytes. In the row "plain" a writer that sorts its keys would
    // put "alice" before "z" and fail here.
    QVERIFY(json.indexOf("\"z\"") < json.indexOf(Json::serialize(text) + ":2"));
}

void TestBackendCore::printableKeepsCharactersWhole_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("maxChars");
    QTest::addColumn<QString>("expected");
    const QString rocket = QStringLiteral("🚀");
    // The limit counts UTF-16 units. The third unit is the first half of the rocket, so the cut
    // moves behind the whole pair: four units are kept, then the dots.
    QTest::newRow("pair at the cut") << QStringLiteral("ab") + rocket + QStringLiteral("c") << 3
                                     << QStringLiteral("\"ab") + rocket + QStringLiteral("...\"");
    // Here the cut falls exactly in front of the pair, so the rocket is left out entirely.
    QTest::newRow("pair after the cut")
        << QStringLiteral("abc") + rocket << 3 << QStringLiteral("\"abc...\"");
    // Half a pair has no UTF-8 form. It is written as an escape of six ASCII characters and stays
    // visible.
    QTest::newRow("lone high") << QStringLiteral("a") + QChar(0xd800) + QStringLiteral("b") << 120
                               << QStringLiteral("\"a\\ud800b\"");
    QTest::newRow("lone low at the end")
        << QStringLiteral("a") + QChar(0xdfff) << 120 << QStringLiteral("\"a\\udfff\"");
    // Both halves are present but in the wrong order, so they form no character and each is
    // escaped by itself.
    QTest::newRow("halves reversed")
        << QString(QChar(0xdc00)) + QChar(0xd800) << 120 << QStringLiteral("\"\\udc00\\ud800\"");
    QTest::newRow("quotes and controls") << QStringLiteral("a\"b\\\n\u2028") << 120
                                         << QStringLiteral("\"a\\\"b\\\\\\u000a\\u2028\"");
}

void TestBackendCore::printableKeepsCharactersWhole()
{
    QFETCH(QString, text);
    QFETCH(int, maxChars);
    const QString shown = printable(text, maxChars);
    QTEST(shown, "expected");
    // Written as UTF-8 on the console and in replies: nothing may be lost on the way.
    QCOMPARE(QString::fromUtf8(shown.toUtf8()), shown);
}

QTEST_GUILESS_MAIN(TestBackendCore)
#include "tst_backend_core.moc"
