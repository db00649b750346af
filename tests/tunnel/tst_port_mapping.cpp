/*
 * Tests how a router's address reply is parsed, which addresses count as public, and what a
 * mapping reports when there is no gateway. The first two are table-driven calls to RouterReply
 * that need no network. The last drives a PortMapping through start() and stop() in a network
 * namespace, and is skipped without root.
 */
#include "net_namespace.h"
#include "port_mapping/port_mapper.h"
#include "port_mapping/port_mapping.h"

#include <QSignalSpy>
#include <QTest>

#include <unistd.h>

class TestPortMapping : public QObject
{
    Q_OBJECT

private slots:
    void repliedAddress_data();
    void repliedAddress();
    void publicLooking_data();
    void publicLooking();
    void noGateway();
};

void TestPortMapping::repliedAddress_data()
{
    QTest::addColumn<QByteArray>("reply");
    // An empty address means the reply must be refused.
    QTest::addColumn<QString>("address");
    QTest::newRow("plain") << QByteArray("198.51.100.7") << QStringLiteral("198.51.100.7");
    // Fifteen characters, which leaves one byte of the 16 for the terminating zero.
    QTest::newRow("longest") << QByteArray("255.255.255.255") << QStringLiteral("255.255.255.255");
    QTest::newRow("empty") << QByteArray() << QString();
    QTest::newRow("three parts") << QByteArray("10.1.2") << QString();
    QTest::newRow("octet too big") << QByteArray("256.1.1.1") << QString();
    QTest::newRow("trailing space") << QByteArray("1.2.3.4 ") << QString();
    QTest::newRow("IPv6") << QByteArray("::1") << QString();
    QTest::newRow("a name") << QByteArray("router.local") << QString();
    // Sixteen bytes with no end in the buffer the router filled.
    QTest::newRow("unterminated") << QByteArray("1111111111111111") << QString();
}

void TestPortMapping::repliedAddress()
{
    QFETCH(QByteArray, reply);
    QFETCH(QString, address);
    char buffer[16];
    // Zeroed first, so that a reply shorter than 16 bytes ends in a zero. One of 16 fills the
    // buffer and has no terminator.
    std::memset(buffer, 0, sizeof buffer);
    std::memcpy(buffer, reply.constData(), std::min<std::size_t>(reply.size(), sizeof buffer));
    const QHostAddress parsed = RouterReply::ipv4(buffer, sizeof buffer);
    // A null address becomes an empty string, to match the rows that expect refusal.
    QCOMPARE(parsed.isNull() ? QString() : parsed.toString(), address);
}

void TestPortMapping::publicLooking_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("expected");
    QTest::newRow("global") << QStringLiteral("81.2.69.160") << true;
    QTest::newRow("just above 172.16/12") << QStringLiteral("172.32.0.1") << true;
    QTest::newRow("private 10") << QStringLiteral("10.0.0.1") << false;
    QTest::newRow("private 172") << QStringLiteral("172.31.255.254") << false;
    QTest::newRow("private 192.168") << QStringLiteral("192.168.1.1") << false;
    QTest::newRow("carrier-grade NAT") << QStringLiteral("100.64.0.2") << false;
    QTest::newRow("link-local") << QStringLiteral("169.254.10.10") << false;
    QTest::newRow("loopback") << QStringLiteral("127.0.0.1") << false;
    QTest::newRow("unspecified") << QStringLiteral("0.0.0.0") << false;
    QTest::newRow("documentation") << QStringLiteral("203.0.113.20") << false;
    QTest::newRow("benchmarking") << QStringLiteral("198.19.0.1") << false;
    QTest::newRow("multicast") << QStringLiteral("239.255.255.250") << false;
    // A global IPv6 address is still refused: only IPv4 can pass.
    QTest::newRow("IPv6") << QStringLiteral("2001:4860::1") << false;
}

void TestPortMapping::publicLooking()
{
    QFETCH(QString, address);
    QFETCH(bool, expected);
    QCOMPARE(RouterReply::isPublicLooking(QHostAddress(address)), expected);
}

// A network with no router at all: the state says so, and stop() clears it.
void TestPortMapping::noGateway()
{
    if (::geteuid() != 0)
        QSKIP("needs root for a network namespace of its own");
    // Declared before the mapping, so it is destroyed after it.
    NetNamespace isolated;
    QVERIFY2(isolated.isReady(), qPrintable(isolated.error()));
    PortMapping mapping(60704);
    QVERIFY(!mapping.state().mapped);
    QVERIFY(mapping.state().problem.isEmpty());
    QSignalSpy changed(&mapping, &PortMapping::stateChanged);
    mapping.start();
    // wait() counts only signals that arrive while it runs, so the result has to come from the
    // event loop, after start() has returned.
    QVERIFY(changed.wait(20000));
    const auto state = mapping.state();
    QVERIFY(!state.mapped);
    QCOMPARE(state.problem, QString::fromLatin1(PortMapping::kNoGateway));
    QCOMPARE(state.externalPort, quint16(0));
    QCOMPARE(state.summary(), QStringLiteral("no port mapping: ") + PortMapping::kNoGateway);
    // Emptied so that the check below sees only what stop() emits. Nothing waits there, so stop()
    // must signal before it returns.
    changed.clear();
    mapping.stop();
    QVERIFY(!changed.isEmpty());
    QVERIFY(mapping.state().problem.isEmpty());
}

QTEST_GUILESS_MAIN(TestPortMapping)
#include "tst_port_mapping.moc"
