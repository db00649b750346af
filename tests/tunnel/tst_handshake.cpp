#include "common/constant_time.h"
#include "handshake.h"

#include <QTest>

class TestHandshake : public QObject
{
    Q_OBJECT

private slots:
    void parseHello_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("errorPart");
        QTest::newRow("valid") << QByteArray(
            R"({"peerID":"alice","authorization":"c0de","clientID":"laptop"})")
                               << true << QString();
        QTest::newRow("extra keys ignored")
            << QByteArray(R"({"x":1,"peerID":"a","authorization":"b","clientID":"c"})") << true
            << QString();
        QTest::newRow("not json") << QByteArray("hello") << false << "JSON object";
        QTest::newRow("array") << QByteArray("[1,2]") << false << "JSON object";
        QTest::newRow("empty") << QByteArray() << false << "JSON object";
        QTest::newRow("missing client")
            << QByteArray(R"({"peerID":"a","authorization":"b"})") << false << "clientID";
        QTest::newRow("empty peer")
            << QByteArray(R"({"peerID":"","authorization":"b","clientID":"c"})") << false
            << "peerID";
        QTest::newRow("number code")
            << QByteArray(R"({"peerID":"a","authorization":7,"clientID":"c"})") << false
            << "authorization";
        QTest::newRow("long client id") << (R"({"peerID":"a","authorization":"b","clientID":")"
            + QByteArray(257, 'x') + R"("})")
                                        << false << "longer than 256";
        QTest::newRow("oversized line") << QByteArray(5000, ' ') << false << "too long";
    }

    void parseHello()
    {
        QFETCH(QByteArray, line);
        QFETCH(bool, ok);
        QFETCH(QString, errorPart);
        const auto parsed = Handshake::parseHello(line);
        QCOMPARE(parsed.hello.has_value(), ok);
        if (!ok)
            QVERIFY2(parsed.error.contains(errorPart), qPrintable(parsed.error));
    }

    void helloAndReplyRoundTrip()
    {
        const Handshake::Hello hello {
            QStringLiteral("alice"), QStringLiteral("p\"q\n"), QStringLiteral("ü")};
        const QByteArray line = Handshake::encodeHello(hello);
        QVERIFY(line.endsWith('\n'));
        QCOMPARE(line.count('\n'), 1); // a newline inside a value must stay escaped
        const auto parsed = Handshake::parseHello(line.chopped(1));
        QVERIFY(parsed.hello);
        QCOMPARE(parsed.hello->authorization, hello.authorization);
        QCOMPARE(parsed.hello->clientID, hello.clientID);

        const auto reply = Handshake::parseReply(
            Handshake::encodeReply({4010, QStringLiteral("wrong pairing code")}).chopped(1));
        QVERIFY(reply.reply);
        QCOMPARE(reply.reply->code, 4010);
        QCOMPARE(reply.reply->message, QStringLiteral("wrong pairing code"));
        QVERIFY(!Handshake::parseReply("{\"code\":\"2000\",\"message\":\"\"}").reply);
    }

    void constantTimeEquals_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<bool>("equal");
        QTest::newRow("same") << "c0de"
                              << "c0de" << true;
        QTest::newRow("differs") << "c0de"
                                 << "c0df" << false;
        QTest::newRow("prefix") << "c0de"
                                << "c0" << false;
        QTest::newRow("longer") << "c0"
                                << "c0de" << false;
        QTest::newRow("both empty") << ""
                                    << "" << true;
        QTest::newRow("trailing nul") << QString("ab") << QString("ab") + QChar(0) << false;
    }

    void constantTimeEquals()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(bool, equal);
        QCOMPARE(ConstantTime::equals(a.toUtf8(), b.toUtf8()), equal);
    }
};

QTEST_GUILESS_MAIN(TestHandshake)
#include "tst_handshake.moc"
