#include "common/constant_time.h"
#include "echo_target.h"
#include "tunnel_server.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

namespace {
const QString kAccount = QStringLiteral("alice");
const QString kCode = QStringLiteral("pair-7731");

Handshake::Reply authorize(const Handshake::Hello &h)
{
    if (h.peerID == kAccount && ConstantTime::equals(h.authorization.toUtf8(), kCode.toUtf8()))
        return {Handshake::kSuccess, {}};
    return {Handshake::kUnauthorized, QStringLiteral("Wrong account or pairing code.")};
}

// A raw tunnel client: connects, sends `hello`, returns the host's reply line.
struct Client
{
    QTcpSocket socket;
    Handshake::Reply reply;

    bool open(quint16 port, const QByteArray &hello)
    {
        // The server runs on this thread: wait with the event loop turning, never blocking.
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (!QTest::qWaitFor(
                [&] { return socket.state() == QAbstractSocket::ConnectedState; }, 5000))
            return false;
        socket.write(hello);
        if (!QTest::qWaitFor([&] { return socket.canReadLine(); }, 10000))
            return false;
        const auto parsed = Handshake::parseReply(socket.readLine().chopped(1));
        if (!parsed.reply)
            return false;
        reply = *parsed.reply;
        return true;
    }
    bool open(quint16 port, const QString &clientId, const QString &code = kCode)
    {
        return open(port, Handshake::encodeHello({kAccount, code, clientId}));
    }
};
} // namespace

class TestTunnelServer : public QObject
{
    Q_OBJECT

    EchoTarget *m_target = nullptr;
    TunnelServer *m_server = nullptr;
    QStringList m_log;

    void makeServer(TunnelServer::Settings s = {})
    {
        s.listenPort = 0;
        s.targetPort = m_target->serverPort();
        m_server = new TunnelServer(s, authorize);
        connect(m_server, &TunnelServer::log, this, [this](const QString &l) { m_log << l; });
        QString error;
        QVERIFY2(m_server->start(&error), qPrintable(error));
    }

private slots:
    void init()
    {
        m_log.clear();
        m_target = new EchoTarget;
        makeServer();
    }
    void cleanup()
    {
        delete m_server;
        delete m_target;
    }

    void authorisedClientReachesTheTarget()
    {
        Client c;
        QVERIFY(c.open(m_server->port(), QStringLiteral("laptop")));
        QCOMPARE(c.reply.code, Handshake::kSuccess);
        c.socket.write("ping");
        QByteArray got;
        QTRY_VERIFY((got += c.socket.readAll()) == "ping");
    }

    void refusals_data()
    {
        QTest::addColumn<QByteArray>("hello");
        QTest::addColumn<int>("code");
        QTest::newRow("wrong code")
            << Handshake::encodeHello({kAccount, QStringLiteral("guess"), QStringLiteral("x")})
            << Handshake::kUnauthorized;
        QTest::newRow("wrong peer")
            << Handshake::encodeHello({QStringLiteral("bob"), kCode, QStringLiteral("x")})
            << Handshake::kUnauthorized;
        QTest::newRow("malformed") << QByteArray("hello there\n") << Handshake::kMalformed;
        QTest::newRow("missing client id") << QByteArray(
            R"({"peerID":"alice","authorization":"pair-7731"})"
            "\n") << Handshake::kMalformed;
        QTest::newRow("oversized") << QByteArray(8192, 'x') << Handshake::kMalformed;
    }

    void refusals()
    {
        QFETCH(QByteArray, hello);
        QFETCH(int, code);
        Client c;
        QVERIFY(c.open(m_server->port(), hello));
        QCOMPARE(c.reply.code, code);
        QTRY_COMPARE(c.socket.state(), QAbstractSocket::UnconnectedState);
        QVERIFY(m_server->clients().isEmpty());
        for (const QString &line : std::as_const(m_log))
            QVERIFY2(!line.contains(kCode), qPrintable(line));
    }

    void slowHandshakeIsRefused()
    {
        delete m_server;
        TunnelServer::Settings s;
        s.handshakeTimeoutMs = 200;
        makeServer(s);
        QTcpSocket silent;
        silent.connectToHost(QHostAddress::LocalHost, m_server->port());
        QTRY_COMPARE(silent.state(), QAbstractSocket::ConnectedState);
        silent.write(R"({"peerID":)"); // and nothing more
        QTRY_COMPARE(silent.state(), QAbstractSocket::UnconnectedState);
        const auto reply = Handshake::parseReply(silent.readLine().chopped(1));
        QVERIFY(reply.reply);
        QCOMPARE(reply.reply->code, Handshake::kMalformed);
        // The server still serves others.
        Client c;
        QVERIFY(c.open(m_server->port(), QStringLiteral("laptop")));
        QCOMPARE(c.reply.code, Handshake::kSuccess);
    }

    void guessingLimitEngages()
    {
        for (int i = 0; i < 5; ++i) {
            Client guess;
            QVERIFY(guess.open(
                m_server->port(), QStringLiteral("x"), QStringLiteral("guess%1").arg(i)));
            QCOMPARE(guess.reply.code, Handshake::kUnauthorized);
        }
        for (int i = 0; i < 3; ++i) {
            Client right; // even the right code is refused while the address is blocked
            QVERIFY(right.open(m_server->port(), QStringLiteral("x")));
            QCOMPARE(right.reply.code, Handshake::kTooManyAttempts);
        }
        QCOMPARE(m_log.filter(QStringLiteral("failed handshakes from 127.0.0.1")).size(), 1);
    }

    void blockExpires()
    {
        delete m_server;
        TunnelServer::Settings s;
        s.blockMs = 300;
        makeServer(s);
        for (int i = 0; i < 5; ++i) {
            Client guess;
            QVERIFY(guess.open(m_server->port(), QStringLiteral("x"), QStringLiteral("guess")));
        }
        QTest::qWait(400);
        Client right;
        QVERIFY(right.open(m_server->port(), QStringLiteral("x")));
        QCOMPARE(right.reply.code, Handshake::kSuccess);
    }

    void clientTableFollowsConnects()
    {
        using Table = QList<QPair<QString, int>>;
        Client a1, b1, a2;
        QVERIFY(a1.open(m_server->port(), QStringLiteral("zeta")));
        QVERIFY(b1.open(m_server->port(), QStringLiteral("alpha")));
        QVERIFY(a2.open(m_server->port(), QStringLiteral("zeta")));
        QTRY_COMPARE(m_server->clients(), (Table {{"zeta", 2}, {"alpha", 1}}));
        QCOMPARE(m_server->openTunnels(), 3);
        b1.socket.disconnectFromHost();
        QTRY_COMPARE(m_server->clients(), (Table {{"zeta", 2}}));
        a1.socket.disconnectFromHost();
        QTRY_COMPARE(m_server->clients(), (Table {{"zeta", 1}}));
        QCOMPARE(m_server->openTunnels(), 1);
    }

    void stopClosesEveryTunnel()
    {
        Client a, b;
        QVERIFY(a.open(m_server->port(), QStringLiteral("one")));
        QVERIFY(b.open(m_server->port(), QStringLiteral("two")));
        QTRY_COMPARE(m_server->openTunnels(), 2);
        m_server->stop();
        QVERIFY(m_server->clients().isEmpty());
        QTRY_COMPARE(a.socket.state(), QAbstractSocket::UnconnectedState);
        QTRY_COMPARE(b.socket.state(), QAbstractSocket::UnconnectedState);
        QVERIFY(!m_server->isListening());
    }

    void unreachableTargetIsRefused()
    {
        delete m_target;
        m_target = new EchoTarget;
        const quint16 dead = m_target->serverPort();
        m_target->close();
        delete m_server;
        TunnelServer::Settings s;
        s.listenPort = 0;
        s.targetPort = dead;
        m_server = new TunnelServer(s, authorize);
        QString error;
        QVERIFY(m_server->start(&error));
        Client c;
        QVERIFY(c.open(m_server->port(), QStringLiteral("x")));
        QCOMPARE(c.reply.code, Handshake::kTargetUnreachable);
        QVERIFY(m_server->clients().isEmpty());
    }

    void onlyLoopbackUntilEncrypted()
    {
        TunnelServer::Settings s;
        s.listenAddress = QHostAddress::AnyIPv4;
        TunnelServer open(s, authorize);
        QString error;
        QVERIFY(!open.start(&error));
        QVERIFY2(error.contains(QLatin1String("loopback")), qPrintable(error));
    }
};

QTEST_GUILESS_MAIN(TestTunnelServer)
#include "tst_tunnel_server.moc"
