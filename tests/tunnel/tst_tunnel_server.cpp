// The host's tunnel listener with real tunnel clients: the handshake's outcomes, the guessing
// limits and the client table. As root the test runs in a network namespace of its own, with
// IPv6 addresses for "many hosts" and whole local prefixes for "one host with a /64 or a /48";
// without, those cases are skipped.
#include "echo_target.h"
#include "guess_limiter.h"
#include "handshake.h"
#include "lane_striper.h"
#include "loopback_pair.h"
#include "relay.h"
#include "secure_channel.h"
#include "srp_exchange.h"
#include "tunnel_client.h"
#include "tunnel_server.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
const QString kAccount = QStringLiteral("alice");
const QString kCode = QStringLiteral("pair-7731");
constexpr int kAddresses = 12; // fd00:1::1 ... on lo when isolated

// Hosts of networks of their own: each in a /48 of its own.
QHostAddress many(int i)
{
    return QHostAddress(QStringLiteral("fd00:%1::1").arg(i));
}

// Whole prefixes routed to lo, any address of them bindable: one holder's many addresses.
const QStringList kLocalPrefixes {QStringLiteral("fd01:0:0:1::/64"),
    QStringLiteral("fd01:0:0:2::/64"), QStringLiteral("fd02::/48"), QStringLiteral("fd03::/48")};

QHostAddress in(const QString &pattern, int i)
{
    return QHostAddress(pattern.arg(i, 0, 16));
}

// A tunnel client as vantorelle-connect runs it, on a socket of the test's own.
struct Client
{
    enum Outcome { Pending, Ready, Refused, Unproven, Failed };
    // Owned here until a striper takes it.
    std::unique_ptr<QTcpSocket> owned = std::make_unique<QTcpSocket>();
    QTcpSocket &socket = *owned;
    std::unique_ptr<TunnelClient> handshake;
    std::unique_ptr<SecureChannel> channel;
    Outcome outcome = Pending;
    int code = 0;
    QString message;

    // Connects only; `start` runs the handshake on it later.
    bool connectFrom(quint16 port, const QHostAddress &from = {},
        const QHostAddress &to = QHostAddress::LocalHost)
    {
        if (!from.isNull() && !socket.bind(from))
            return false;
        socket.connectToHost(to, port);
        return QTest::qWaitFor(
            [&] { return socket.state() == QAbstractSocket::ConnectedState; }, 5000);
    }
    void start(const QString &clientId, const QString &pairingCode = kCode,
        const QString &account = kAccount, int lanes = 1)
    {
        handshake = std::make_unique<TunnelClient>(
            &socket, TunnelClient::Credentials {account, pairingCode, clientId});
        handshake->offerLanes(lanes);
        QObject::connect(handshake.get(), &TunnelClient::ready, [this] {
            outcome = Ready;
            channel = handshake->takeChannel();
        });
        QObject::connect(handshake.get(), &TunnelClient::refused, [this](int c, const QString &m) {
            outcome = Refused;
            code = c;
            message = m;
        });
        QObject::connect(
            handshake.get(), &TunnelClient::hostUnproven, [this] { outcome = Unproven; });
        QObject::connect(handshake.get(), &TunnelClient::failed, [this](const QString &m) {
            outcome = Failed;
            message = m;
        });
    }
    bool finished(int ms = 15000)
    {
        return QTest::qWaitFor([&] { return outcome != Pending; }, ms);
    }
    // Runs the whole handshake; true once it has an outcome.
    bool open(quint16 port, const QString &clientId, const QString &pairingCode = kCode,
        const QString &account = kAccount, const QHostAddress &from = {})
    {
        if (!connectFrom(port, from,
                from.protocol() == QAbstractSocket::IPv6Protocol
                    ? QHostAddress(QHostAddress::LocalHostIPv6)
                    : QHostAddress(QHostAddress::LocalHost)))
            return false;
        start(clientId, pairingCode, account);
        return finished();
    }
    // Sends through the channel and expects the echo back.
    bool echoes(const QByteArray &data)
    {
        socket.write(channel->sealer.seal(data));
        QByteArray back;
        const bool ok = QTest::qWaitFor(
            [&] {
                QList<QByteArray> pieces;
                if (!channel->opener.open(socket.readAll(), pieces))
                    return true;
                for (const QByteArray &p : pieces)
                    back += p;
                return back.size() >= data.size();
            },
            10000);
        return ok && back == data;
    }
    bool closedByHost(int ms = 5000)
    {
        return QTest::qWaitFor(
            [&] { return socket.state() == QAbstractSocket::UnconnectedState; }, ms);
    }
};

// One line as a raw peer would send it; the host's first line back.
QByteArray rawExchange(quint16 port, const QByteArray &bytes)
{
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, port);
    if (!QTest::qWaitFor([&] { return s.state() == QAbstractSocket::ConnectedState; }, 5000))
        return {};
    s.write(bytes);
    if (!QTest::qWaitFor([&] { return s.canReadLine(); }, 10000))
        return {};
    return s.readLine();
}

// A connection from `from` that has sent its hello and nothing more.
std::unique_ptr<QTcpSocket> helloFrom(quint16 port, const QHostAddress &from)
{
    auto s = std::make_unique<QTcpSocket>();
    if (!s->bind(from))
        return nullptr;
    s->connectToHost(QHostAddress::LocalHostIPv6, port);
    if (!s->waitForConnected(5000))
        return nullptr;
    s->write(Handshake::encodeHello());
    return s;
}
// A tunnel that asked for lanes, with the client tool's side built as it builds it: the local
// end `app`, its relay, the loopback pair and the striper over the lanes the test joins.
struct LanedTunnel
{
    Client client;
    QObject holder; // relay, striper and their sockets
    LaneStriper *striper = nullptr;
    QTcpSocket *app = nullptr;
    QList<QPointer<QTcpSocket>> lanes;

    bool open(quint16 port, int offered)
    {
        if (!client.connectFrom(port))
            return false;
        client.start(QStringLiteral("laptop"), kCode, kAccount, offered);
        if (!client.finished() || client.outcome != Client::Ready)
            return false;
        const int granted = client.handshake->laneGrant().lanes;
        QString error;
        auto local = LoopbackPair::make(&holder, &error);
        auto pair = LoopbackPair::make(&holder, &error);
        if (!local || !pair)
            return false;
        app = local->outer;
        QTcpSocket *carrier = client.owned.get();
        if (granted > 1) {
            striper = new LaneStriper(pair->outer, granted, client.owned.release(), &holder);
            carrier = pair->inner;
        }
        new Relay(
            local->inner, carrier, std::move(client.channel), Relay::kDefaultHighWater, &holder);
        if (!striper)
            client.owned.release();
        return true;
    }
    // A further lane's connection, having sent `join`.
    static QTcpSocket *connectLane(quint16 port, const QByteArray &join, QObject *parent)
    {
        auto *s = new QTcpSocket(parent);
        s->connectToHost(QHostAddress::LocalHost, port);
        if (!s->waitForConnected(5000))
            return nullptr;
        s->write(join);
        return s;
    }
    // The host closes `s` within a few seconds.
    static bool closed(QAbstractSocket *s)
    {
        return QTest::qWaitFor(
            [&] { return s->state() == QAbstractSocket::UnconnectedState; }, 5000);
    }
    QByteArray joinLine(int lane) const
    {
        const Handshake::LaneGrant &g = client.handshake->laneGrant();
        return Handshake::encodeJoin({g.tunnel, lane, Handshake::laneToken(g.key, g.tunnel, lane)});
    }
    bool joinAll(quint16 port)
    {
        for (int lane = 1; lane < striper->lanes(); ++lane) {
            QTcpSocket *s = connectLane(port, joinLine(lane), &holder);
            if (!s || !striper->join(lane, s))
                return false;
            lanes.append(s);
        }
        return true;
    }
    bool echoes(const QByteArray &data)
    {
        app->write(data);
        QByteArray back;
        return QTest::qWaitFor(
                   [&] {
                       back += app->readAll();
                       return back.size() >= data.size();
                   },
                   15000)
            && back == data;
    }
};
} // namespace

class TestTunnelServer : public QObject
{
    Q_OBJECT

public:
    explicit TestTunnelServer(bool isolated)
        : m_isolated(isolated)
    { }

private:
    bool m_isolated;
    EchoTarget *m_target = nullptr;
    TunnelServer *m_server = nullptr;
    QStringList m_log;

    void makeServer(TunnelServer::Settings s = {})
    {
        delete m_server;
        // Every interface only where nothing but this test can reach it.
        s.listenAddress = m_isolated ? QHostAddress::Any : QHostAddress::LocalHost;
        s.listenPort = 0;
        s.targetPort = m_target->serverPort();
        m_server = new TunnelServer(s);
        m_server->setCredentials(kAccount, kCode);
        connect(m_server, &TunnelServer::log, this, [this](const QString &l) { m_log << l; });
        QString error;
        QVERIFY2(m_server->start(&error), qPrintable(error));
    }
    // Two sockets a tunnel.
    void makeServerWithRoomFor(int tunnels)
    {
        TunnelServer::Settings s;
        s.socketBudget = 2 * tunnels;
        makeServer(s);
    }
    void makeServerWaitingForLanes(int ms)
    {
        TunnelServer::Settings s;
        s.laneJoinTimeoutMs = ms;
        makeServer(s);
    }
    quint16 port() const { return m_server->port(); }
    void fail(int times, const QHostAddress &from = {})
    {
        for (int i = 0; i < times; ++i) {
            Client c;
            QVERIFY(
                c.open(port(), QStringLiteral("guesser"), QStringLiteral("guess"), kAccount, from));
            QCOMPARE(c.outcome, Client::Refused);
            QCOMPARE(c.code, Handshake::kUnauthorized);
        }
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
        m_server = nullptr;
        delete m_target;
    }

    void authorisedClientReachesTheTarget()
    {
        Client c;
        QVERIFY(c.open(port(), QStringLiteral("laptop")));
        QCOMPARE(c.outcome, Client::Ready);
        QVERIFY(c.echoes("ping"));
        QVERIFY(c.echoes(QByteArray(3 * 1024 * 1024 + 5, 'z'))); // many records, both ways
        QCOMPARE(m_server->openTunnels(), 1);
        QCOMPARE(m_server->pendingHandshakes(), 0);
    }

    void refusals_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("account");
        QTest::addColumn<QString>("clientId");
        QTest::addColumn<int>("expected");
        QTest::addColumn<QString>("messagePart");
        QTest::newRow("wrong code") << "guess" << kAccount << "x" << 4010 << "Wrong account";
        QTest::newRow("wrong account") << kCode << "bob"
                                       << "x" << 4010 << "Wrong account";
        QTest::newRow("unreadable client ID")
            << kCode << kAccount << QStringLiteral("evil\u202Eexe.txt") << 4000 << "U+202E";
        QTest::newRow("client ID with a newline")
            << kCode << kAccount << "a\nb" << 4000 << "U+000A";
        QTest::newRow("client ID too long")
            << kCode << kAccount << QString(65, QLatin1Char('n')) << 4000 << "longer than 64";
    }

    void refusals()
    {
        QFETCH(QString, code);
        QFETCH(QString, account);
        QFETCH(QString, clientId);
        QFETCH(int, expected);
        QFETCH(QString, messagePart);
        Client c;
        QVERIFY(c.open(port(), clientId, code, account));
        QCOMPARE(c.outcome, Client::Refused);
        QCOMPARE(c.code, expected);
        QVERIFY2(c.message.contains(messagePart), qPrintable(c.message));
        QVERIFY(c.closedByHost());
        QCOMPARE(m_server->openTunnels(), 0);
        QVERIFY(QTest::qWaitFor([&] { return m_server->pendingHandshakes() == 0; }, 2000));
        for (const QString &line : std::as_const(m_log))
            QVERIFY2(!line.contains(code) || code == kCode, qPrintable(line));
    }

    void notTheProtocolIsRefusedWithoutCountingAsAGuess()
    {
        // An old client's plain hello, an HTTP probe: refused, and no address is blocked.
        for (int i = 0; i < 8; ++i) {
            const QByteArray line = rawExchange(port(),
                i % 2 ? QByteArray("GET / HTTP/1.1\r\n\r\n")
                      : QByteArray(R"({"peerID":"alice","authorization":"x","clientID":"c"})"
                                   "\n"));
            const auto reply = Handshake::parseReply(line.trimmed());
            QVERIFY2(reply.value, line.constData());
            QCOMPARE(reply.value->code, Handshake::kMalformed);
        }
        // A bad key exchange value is not a guess either.
        for (int i = 0; i < 6; ++i) {
            QTcpSocket s;
            s.connectToHost(QHostAddress::LocalHost, port());
            QVERIFY(QTest::qWaitFor(
                [&] { return s.state() == QAbstractSocket::ConnectedState; }, 5000));
            s.write(Handshake::encodeHello());
            QVERIFY(QTest::qWaitFor([&] { return s.canReadLine(); }, 5000));
            s.readLine();
            s.write(Handshake::encodeProof({QByteArray(384, '\0'), QByteArray(32, 'p')}));
            QVERIFY(QTest::qWaitFor([&] { return s.canReadLine(); }, 5000));
            QCOMPARE(Handshake::parseReply(s.readLine().trimmed()).value->code, 4000);
        }
        QCOMPARE(m_server->limiter().trackedAddresses(), 0);
        Client c;
        QVERIFY(c.open(port(), QStringLiteral("laptop")));
        QCOMPARE(c.outcome, Client::Ready);
    }

    void slowHandshakeIsRefused()
    {
        TunnelServer::Settings s;
        s.handshakeTimeoutMs = 300;
        makeServer(s);
        QTcpSocket idle;
        idle.connectToHost(QHostAddress::LocalHost, port());
        QVERIFY(QTest::qWaitFor([&] { return idle.canReadLine(); }, 5000));
        QCOMPARE(Handshake::parseReply(idle.readLine().trimmed()).value->code, 4000);
        QVERIFY(QTest::qWaitFor([&] { return m_server->pendingHandshakes() == 0; }, 2000));
    }

    void guessingLimitCountsAllOfLoopbackAsOneAddress()
    {
        // Five wrong codes from five loopback addresses block all of them, the right code too.
        // ::1 needs the dual-stack listener of the test's own namespace.
        const QHostAddress last(m_isolated ? QStringLiteral("::1") : QStringLiteral("127.0.0.5"));
        const QList<QHostAddress> from {QHostAddress(QStringLiteral("127.0.0.1")),
            QHostAddress(QStringLiteral("127.0.0.2")), QHostAddress(QStringLiteral("127.1.2.3")),
            QHostAddress(QStringLiteral("127.255.0.9")), last};
        for (const QHostAddress &a : from)
            fail(1, a);
        QVERIFY(m_log.join('\n').contains("5 failed handshakes from loopback"));
        for (const QHostAddress &a : {QHostAddress(QStringLiteral("127.0.0.1")),
                 QHostAddress(QStringLiteral("127.9.9.9")), last}) {
            Client c;
            QVERIFY(c.open(port(), QStringLiteral("laptop"), kCode, kAccount, a));
            QCOMPARE(c.outcome, Client::Refused);
            QCOMPARE(c.code, Handshake::kTooManyAttempts);
            QVERIFY(c.closedByHost(1000)); // closed at once
        }
        QCOMPARE(m_server->pendingHandshakes(), 0);
    }

    void originsAreCountedByPrefix_data()
    {
        QTest::addColumn<QString>("peer");
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("network");
        QTest::newRow("IPv4") << "192.0.2.7"
                              << "192.0.2.7"
                              << "192.0.2.7";
        QTest::newRow("IPv4-mapped") << "::ffff:192.0.2.7"
                                     << "192.0.2.7"
                                     << "192.0.2.7";
        QTest::newRow("mapped loopback") << "::ffff:127.3.0.1"
                                         << "loopback"
                                         << "loopback";
        QTest::newRow("::1") << "::1"
                             << "loopback"
                             << "loopback";
        QTest::newRow("IPv6") << "2001:db8:1:2:3:4:5:6"
                              << "2001:db8:1:2::/64"
                              << "2001:db8:1::/48";
        QTest::newRow("IPv6, another host of the /64") << "2001:db8:1:2:ffff::9"
                                                       << "2001:db8:1:2::/64"
                                                       << "2001:db8:1::/48";
        QTest::newRow("IPv6, the next /64") << "2001:db8:1:3::1"
                                            << "2001:db8:1:3::/64"
                                            << "2001:db8:1::/48";
        QTest::newRow("link-local with a scope") << "fe80::1:2%lo"
                                                 << "fe80::/64"
                                                 << "fe80::/48";
    }

    void originsAreCountedByPrefix()
    {
        QFETCH(QString, peer);
        QFETCH(QString, address);
        QFETCH(QString, network);
        const GuessLimiter::Origin origin = GuessLimiter::origin(QHostAddress(peer));
        QCOMPARE(origin.address, address);
        QCOMPARE(origin.network, network);
    }

    void mappedAddressesCountAsTheirIPv4Address()
    {
        if (!m_isolated)
            QSKIP("needs the test's own network namespace (run as root) for a dual-stack listener");
        // On a dual-stack listener IPv4 clients arrive as ::ffff:a.b.c.d.
        fail(5, QHostAddress(QStringLiteral("127.0.0.1")));
        Client c;
        QVERIFY(c.open(port(), QStringLiteral("laptop"), kCode, kAccount,
            QHostAddress(QStringLiteral("::1"))));
        QCOMPARE(c.code, Handshake::kTooManyAttempts);
    }

    // Many addresses of one /64 are one address: their wrong codes add up and block all of
    // them, and the /64 beside it is not blocked.
    void wrongCodesFromOnePrefixAddUp()
    {
        if (!m_isolated)
            QSKIP("needs its own network namespace with local IPv6 prefixes: run as root");
        TunnelServer::Settings s;
        s.limits.globalFailures = 100; // the budget is not the point here
        s.limits.globalBurst = 50;
        makeServer(s);
        const QString guessers = QStringLiteral("fd01:0:0:1::a:%1");
        for (int i = 1; i <= 5; ++i)
            fail(1, in(guessers, i));
        QVERIFY2(m_log.join('\n').contains("5 failed handshakes from fd01:0:0:1::/64; refusing it"),
            qPrintable(m_log.join('\n')));
        for (int i : {6, 0xbeef}) {
            Client next; // the right code does not help
            QVERIFY(next.open(port(), QStringLiteral("x"), kCode, kAccount, in(guessers, i)));
            QCOMPARE(next.code, Handshake::kTooManyAttempts);
            QVERIFY2(next.message.contains("failed attempts"), qPrintable(next.message));
            QVERIFY(next.closedByHost(1000));
        }
        Client neighbour;
        QVERIFY(neighbour.open(port(), QStringLiteral("laptop"), kCode, kAccount,
            QHostAddress(QStringLiteral("fd01:0:0:2::1"))));
        QCOMPARE(neighbour.outcome, Client::Ready);
    }

    // Connections a relay hands over count as the address they are said to come from, under
    // the same limits as direct ones: wrong codes through the relay block that address, not
    // the others, whichever way they come.
    void relayedPeersAreLimitedAsDirectOnes_data()
    {
        QTest::addColumn<QString>("next");
        QTest::addColumn<bool>("blocked");
        QTest::newRow("the same relayed address") << "198.51.100.7" << true;
        QTest::newRow("another relayed address") << "198.51.100.8" << false;
        QTest::newRow("a direct client") << QString() << false;
    }

    void relayedPeersAreLimitedAsDirectOnes()
    {
        QFETCH(QString, next);
        QFETCH(bool, blocked);
        // Stands in for the relay: what connects here is handed on as coming from `countAs`.
        QTcpServer relay;
        QVERIFY(relay.listen(QHostAddress::LocalHost));
        QHostAddress countAs(QStringLiteral("198.51.100.7"));
        connect(&relay, &QTcpServer::newConnection, this, [&] {
            while (QTcpSocket *s = relay.nextPendingConnection())
                m_server->acceptConnection(s, countAs, QStringLiteral("relay peer"));
        });
        for (int i = 0; i < 5; ++i) {
            Client c;
            QVERIFY(c.open(relay.serverPort(), QStringLiteral("guesser"), QStringLiteral("guess")));
            QCOMPARE(c.code, Handshake::kUnauthorized);
        }
        QVERIFY2(m_log.join('\n').contains("5 failed handshakes from 198.51.100.7"),
            qPrintable(m_log.join('\n')));
        QVERIFY(m_log.join('\n').contains("refused a connection from relay peer"));
        Client c;
        if (next.isEmpty()) {
            QVERIFY(c.open(port(), QStringLiteral("laptop")));
        } else {
            countAs = QHostAddress(next);
            QVERIFY(c.open(relay.serverPort(), QStringLiteral("laptop")));
        }
        QCOMPARE(c.outcome, blocked ? Client::Refused : Client::Ready);
        if (blocked)
            QCOMPARE(c.code, Handshake::kTooManyAttempts);
        else
            QVERIFY(c.echoes("through"));
    }

    // Open handshakes from many addresses of one /64, or many /64s of one /48, take only that
    // prefix's share of the caps; a client from elsewhere still gets in.
    void openHandshakesFromOnePrefixLeaveRoom_data()
    {
        QTest::addColumn<QString>("attackers");
        QTest::addColumn<int>("admitted");
        QTest::addColumn<QString>("genuine");
        QTest::newRow("many addresses of one /64") << "fd01:0:0:1::b:%1" << 4 << "fd01:0:0:2::1";
        QTest::newRow("many /64s of one /48") << "fd02:0:0:%1::1" << 8 << "fd03::1";
    }

    void openHandshakesFromOnePrefixLeaveRoom()
    {
        QFETCH(QString, attackers);
        QFETCH(int, admitted);
        QFETCH(QString, genuine);
        if (!m_isolated)
            QSKIP("needs its own network namespace with local IPv6 prefixes: run as root");
        TunnelServer::Settings s;
        s.limits.maxPendingPerAddress = 4;
        s.limits.maxPendingPerNetwork = 8;
        s.limits.maxPending = 12;
        makeServer(s);
        std::vector<std::unique_ptr<Client>> idle;
        for (int i = 1; i <= s.limits.maxPending; ++i) {
            idle.push_back(std::make_unique<Client>());
            // One refused at once may be closed before this sees it connected.
            (void)idle.back()->connectFrom(port(), in(attackers, i), QHostAddress::LocalHostIPv6);
        }
        // The ones past the prefix's share are let go at once.
        const auto closed = [&] {
            return std::count_if(idle.begin(), idle.end(), [](const auto &c) {
                return c->socket.state() == QAbstractSocket::UnconnectedState;
            });
        };
        QTRY_COMPARE_WITH_TIMEOUT(closed(), s.limits.maxPending - admitted, 2000);
        QCOMPARE(m_server->pendingHandshakes(), admitted);
        Client c;
        QVERIFY(c.open(port(), QStringLiteral("laptop"), kCode, kAccount, QHostAddress(genuine)));
        QCOMPARE(c.outcome, Client::Ready);
    }

    // While others spend the guessing budget, each address has one or two proofs waiting, not
    // a queue ahead of everyone; a client from a network not checked lately is checked at the
    // next turn, and no proof waits longer than the limit.
    void waitingProofsTakeTurnsByNetwork()
    {
        if (!m_isolated)
            QSKIP("needs its own network namespace with IPv6 addresses: run as root");
        TunnelServer::Settings s;
        s.limits.maxFailures = 100; // none is blocked on its own
        s.limits.globalFailures = 6; // 3 at once, then one every 1.5 s
        s.limits.globalBurst = 3;
        s.limits.failureWindowMs = 4500;
        s.limits.maxWaitMs = 3000;
        makeServer(s);
        for (int i = 1; i <= 3; ++i)
            fail(1, many(i)); // the burst is spent
        QElapsedTimer clock;
        clock.start();
        std::vector<std::unique_ptr<Client>> attackers;
        for (int i = 1; i <= 3; ++i) {
            for (int n = 0; n < 4; ++n) {
                attackers.push_back(std::make_unique<Client>());
                QVERIFY(
                    attackers.back()->connectFrom(port(), many(i), QHostAddress::LocalHostIPv6));
                attackers.back()->start(QStringLiteral("guesser"), QStringLiteral("guess"));
            }
        }
        const auto count = [&](auto pred) {
            return std::count_if(
                attackers.begin(), attackers.end(), [&](const auto &c) { return pred(*c); });
        };
        const auto refusedAsBusy = [](const Client &c) {
            return c.outcome == Client::Refused && c.code == Handshake::kTooManyAttempts
                && c.message.contains("under way");
        };
        // Two of each address wait; the others are refused at once.
        QTRY_COMPARE_WITH_TIMEOUT(count(refusedAsBusy), qsizetype(6), 1000);
        QCOMPARE(count([](const Client &c) { return c.outcome == Client::Pending; }), qsizetype(6));

        Client genuine;
        QVERIFY(genuine.connectFrom(port(), many(9), QHostAddress::LocalHostIPv6));
        genuine.start(QStringLiteral("laptop"));
        QVERIFY(genuine.finished(5000));
        QCOMPARE(genuine.outcome, Client::Ready);
        // Checked ahead of the attackers' proofs that waited before it.
        QVERIFY(count([](const Client &c) { return c.outcome == Client::Pending; }) >= 4);

        // The rest have their answer within the wait's limit: a wrong code, or refused.
        for (const auto &c : attackers) {
            QVERIFY(c->finished(int(s.limits.maxWaitMs + 1500 - clock.elapsed())));
            QVERIFY2(
                c->code == Handshake::kUnauthorized || refusedAsBusy(*c), qPrintable(c->message));
        }
        QVERIFY(count(refusedAsBusy) > 6); // some waited out their time
    }

    // More genuine proofs at once than checks may run: the rest wait for those under way, none
    // is refused after its proof, from one address as much as from many.
    void genuineProofsAtOnceAllGetIn()
    {
        TunnelServer::Settings s;
        s.limits.globalBurst = 2;
        makeServer(s);
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < 12; ++i) {
            clients.push_back(std::make_unique<Client>());
            QVERIFY(clients.back()->connectFrom(port()));
        }
        for (auto &c : clients)
            c->start(QStringLiteral("office"));
        for (auto &c : clients) {
            QVERIFY(c->finished());
            QVERIFY2(c->outcome == Client::Ready, qPrintable(c->message));
        }
        QTRY_COMPARE(m_server->openTunnels(), 12);
    }

    // Hellos from one /64 faster than its turns: a few wait for theirs, the rest are refused at
    // once, before any group arithmetic; another /64 is answered meanwhile.
    void helloFloodFromOnePrefixIsHeldBack()
    {
        if (!m_isolated)
            QSKIP("needs its own network namespace with local IPv6 prefixes: run as root");
        TunnelServer::Settings s;
        s.limits.hellosPerSecond = 4;
        s.limits.maxHelloWaitMs = 1000;
        makeServer(s);
        std::vector<std::unique_ptr<QTcpSocket>> flood;
        for (int i = 1; i <= 20; ++i) {
            flood.push_back(helloFrom(port(), in(QStringLiteral("fd01:0:0:1::c:%1"), i)));
            QVERIFY(flood.back());
        }
        Client other;
        QVERIFY(other.open(port(), QStringLiteral("laptop"), kCode, kAccount,
            QHostAddress(QStringLiteral("fd01:0:0:2::1"))));
        QCOMPARE(other.outcome, Client::Ready);

        int challenged = 0;
        int refused = 0;
        for (const auto &socket : flood) {
            QVERIFY(QTest::qWaitFor([&] { return socket->canReadLine(); }, 3000));
            const QByteArray line = socket->readLine().trimmed();
            if (Handshake::parseChallenge(line).value) {
                ++challenged;
            } else {
                const auto reply = Handshake::parseReply(line);
                QVERIFY2(reply.value, line.constData());
                QCOMPARE(reply.value->code, Handshake::kTooManyAttempts);
                ++refused;
            }
        }
        // 4 at once and about as many within the second of waiting; never the whole flood.
        QVERIFY2(challenged >= 4 && challenged <= 10, qPrintable(QString::number(challenged)));
        QCOMPARE(challenged + refused, 20);
    }

    // The budget: a few wrong codes at once, then one at a time at an even pace, never more
    // than the minute's budget in any minute; a check that was no wrong code gives its place
    // back.
    void budgetComesEvenlySpread()
    {
        GuessLimiter limiter({}); // 30 a minute, 5 of them at once
        QList<qint64> checks;
        for (qint64 t = 0; t <= 180000; t += 100) {
            while (limiter.globalWaitMs(t) == 0) {
                limiter.beginCheck(t);
                limiter.recordFailure(QStringLiteral("x%1").arg(checks.size()), t);
                checks << t;
            }
        }
        QCOMPARE(checks.mid(0, 5), QList<qint64>(5, 0));
        for (qsizetype i = 5; i < checks.size(); ++i)
            QVERIFY2(checks[i] - checks[i - 1] <= 2500, qPrintable(QString::number(checks[i])));
        for (qsizetype i = 0; i < checks.size(); ++i) {
            const auto inMinute = std::count_if(
                checks.begin() + i, checks.end(), [&](qint64 t) { return t - checks[i] < 60000; });
            QVERIFY2(inMinute <= 30, qPrintable(QString::number(checks[i])));
        }
        // A check that passed is no guess spent.
        GuessLimiter fresh({});
        for (int i = 0; i < 50; ++i) {
            QCOMPARE(fresh.globalWaitMs(0), 0);
            fresh.beginCheck(0);
            fresh.checkPassed();
        }
    }

    void blockedAddressIsCheckedAgainBeforeItsCodeIsVerified()
    {
        // A connection accepted before the block that sends its hello only afterwards.
        Client late;
        QVERIFY(late.connectFrom(port()));
        QVERIFY(QTest::qWaitFor([&] { return m_server->pendingHandshakes() == 1; }, 2000));
        fail(5);
        late.start(QStringLiteral("laptop")); // the right code
        QVERIFY(late.finished());
        QCOMPARE(late.outcome, Client::Refused);
        QCOMPARE(late.code, Handshake::kTooManyAttempts);
        QCOMPARE(m_server->openTunnels(), 0);
    }

    void blockExpiresAndTheTableForgets()
    {
        TunnelServer::Settings s;
        s.limits.blockMs = 400;
        makeServer(s);
        fail(5);
        Client blocked;
        QVERIFY(blocked.open(port(), QStringLiteral("laptop")));
        QCOMPARE(blocked.code, Handshake::kTooManyAttempts);
        QTest::qWait(450);
        Client c;
        QVERIFY(c.open(port(), QStringLiteral("laptop")));
        QCOMPARE(c.outcome, Client::Ready);

        s.limits.failureWindowMs = 400;
        GuessLimiter limiter(s.limits);
        limiter.recordFailure(QStringLiteral("a"), 0);
        for (int i = 0; i < 5; ++i)
            limiter.recordFailure(QStringLiteral("b"), 10);
        QVERIFY(limiter.isBlocked(QStringLiteral("b"), 20));
        limiter.forgetExpired(300);
        QCOMPARE(limiter.trackedAddresses(), 2);
        limiter.forgetExpired(401); // a's failure has left the window; b is still blocked
        QCOMPARE(limiter.trackedAddresses(), 1);
        limiter.forgetExpired(411);
        QCOMPARE(limiter.trackedAddresses(), 0);
        QVERIFY(!limiter.isBlocked(QStringLiteral("b"), 411));
    }

    void pendingHandshakesAreCappedPerAddress()
    {
        TunnelServer::Settings s;
        s.limits.maxPendingPerAddress = 3;
        makeServer(s);
        std::vector<std::unique_ptr<QTcpSocket>> idle;
        for (int i = 0; i < 3; ++i) {
            idle.push_back(std::make_unique<QTcpSocket>());
            idle.back()->connectToHost(QHostAddress::LocalHost, port());
        }
        QVERIFY(QTest::qWaitFor([&] { return m_server->pendingHandshakes() == 3; }, 5000));
        Client over;
        QVERIFY(over.open(port(), QStringLiteral("laptop")));
        QCOMPARE(over.code, Handshake::kTooManyAttempts);
        QVERIFY(over.message.contains("under way"));
        QVERIFY(over.closedByHost(1000));
        QCOMPARE(m_server->pendingHandshakes(), 3);
        // One gives up: its place is free again.
        idle.front()->abort();
        QVERIFY(QTest::qWaitFor([&] { return m_server->pendingHandshakes() == 2; }, 5000));
        Client c;
        QVERIFY(c.open(port(), QStringLiteral("laptop")));
        QCOMPARE(c.outcome, Client::Ready);
    }

    void manyAddressesShareTheCapsAndTheBudget()
    {
        if (!m_isolated)
            QSKIP("needs its own network namespace with IPv6 addresses: run as root");
        TunnelServer::Settings s;
        s.limits.maxPendingPerAddress = 2;
        s.limits.maxPending = 3;
        s.limits.globalFailures = 4;
        s.limits.failureWindowMs = 1500;
        makeServer(s);

        // The cap in total holds across addresses.
        std::vector<std::unique_ptr<Client>> idle;
        for (int i : {1, 1, 2}) {
            idle.push_back(std::make_unique<Client>());
            QVERIFY(idle.back()->connectFrom(port(), many(i), QHostAddress::LocalHostIPv6));
        }
        QVERIFY(QTest::qWaitFor([&] { return m_server->pendingHandshakes() == 3; }, 5000));
        Client over;
        QVERIFY(over.open(port(), QStringLiteral("x"), kCode, kAccount, many(3)));
        QCOMPARE(over.code, Handshake::kTooManyAttempts);
        idle.clear();
        QVERIFY(QTest::qWaitFor([&] { return m_server->pendingHandshakes() == 0; }, 5000));

        // One wrong code each from four addresses spends the budget of all...
        for (int i = 4; i < 8; ++i)
            fail(1, many(i));
        // ...so a fifth address waits, even with the right code, until the window moves on.
        Client waiting;
        QVERIFY(waiting.connectFrom(port(), many(8), QHostAddress::LocalHostIPv6));
        waiting.start(QStringLiteral("laptop"));
        QVERIFY(!waiting.finished(700));
        QVERIFY(waiting.finished(5000));
        QCOMPARE(waiting.outcome, Client::Ready);
        // None of them is blocked on its own.
        QVERIFY(!m_log.join('\n').contains("refusing it"));
    }

    void clientTableFollowsConnects()
    {
        QSignalSpy opened(m_server, &TunnelServer::tunnelOpened);
        QSignalSpy closed(m_server, &TunnelServer::tunnelClosed);
        Client a, b, c;
        QVERIFY(a.open(port(), QStringLiteral("laptop")));
        QVERIFY(b.open(port(), QStringLiteral("laptop")));
        QVERIFY(c.open(port(), QStringLiteral("Jürgen's desk")));
        QCOMPARE(m_server->clients(),
            (QList<QPair<QString, int>> {{"laptop", 2}, {QStringLiteral("Jürgen's desk"), 1}}));
        a.socket.abort();
        QVERIFY(QTest::qWaitFor([&] { return closed.size() == 1; }, 5000));
        QCOMPARE(m_server->clients(),
            (QList<QPair<QString, int>> {{"laptop", 1}, {QStringLiteral("Jürgen's desk"), 1}}));
        QCOMPARE(opened.size(), 3);
    }

    // A blocked guesser's connections are let go at once: piling up sockets (each one a
    // descriptor) while the host runs would end in a host that accepts nobody.
    void refusedConnectionsAreLetGo()
    {
        fail(5);
        for (int i = 0; i < 20; ++i) {
            Client blocked;
            QVERIFY(blocked.open(port(), QStringLiteral("laptop")));
            QCOMPARE(blocked.code, Handshake::kTooManyAttempts);
            QVERIFY(blocked.closedByHost());
        }
        QTRY_COMPARE(m_server->findChildren<QTcpSocket *>().size(), 0);
        QCOMPARE(m_server->heldSockets(), 0);
    }

    // Two sockets a tunnel: a budget of four holds two tunnels; the next ones are told the
    // host is full, which is no failed guess, and once a tunnel has closed there is room again.
    void fullHostRefusesUntilATunnelCloses()
    {
        makeServerWithRoomFor(2);
        Client a, b;
        QVERIFY(a.open(port(), QStringLiteral("laptop")));
        QVERIFY(b.open(port(), QStringLiteral("laptop")));
        QCOMPARE(a.outcome, Client::Ready);
        QCOMPARE(b.outcome, Client::Ready);
        for (int i = 0; i < 8; ++i) {
            Client over;
            QVERIFY(over.open(port(), QStringLiteral("desk")));
            QCOMPARE(over.outcome, Client::Refused);
            QCOMPARE(over.code, Handshake::kHostBusy);
            QCOMPARE(over.message,
                QStringLiteral("The host has as many tunnels open as it can; try again later."));
            QVERIFY(over.closedByHost());
        }
        QCOMPARE(m_server->openTunnels(), 2);
        QCOMPARE(m_server->clients(), (QList<QPair<QString, int>> {{"laptop", 2}}));
        // Said once for the whole spell, not once a connection.
        QCOMPARE(m_log.filter(QStringLiteral("as many tunnels open as it can")).size(), 1);
        QVERIFY(a.echoes("still open"));
        QTRY_COMPARE(m_server->findChildren<QTcpSocket *>().size(), 4);

        a.socket.abort();
        QTRY_COMPARE(m_server->openTunnels(), 1);
        Client c;
        QVERIFY(c.open(port(), QStringLiteral("desk")));
        QCOMPARE(c.outcome, Client::Ready);
        QVERIFY(c.echoes("room again"));
        QCOMPARE(m_server->heldSockets(), 4);
    }

    // Handshakes under way hold their tunnel's place: clients that connect at once cannot
    // pass the check together and open more tunnels than the budget holds.
    void handshakesInFlightHoldTheirPlace()
    {
        makeServerWithRoomFor(2);
        Client idle1, idle2;
        QVERIFY(idle1.connectFrom(port()));
        QVERIFY(idle2.connectFrom(port()));
        QVERIFY(QTest::qWaitFor([&] { return m_server->pendingHandshakes() == 2; }, 5000));
        QCOMPARE(m_server->heldSockets(), 4);
        Client over;
        QVERIFY(over.open(port(), QStringLiteral("laptop")));
        QCOMPARE(over.code, Handshake::kHostBusy);
        // The two go on to open their tunnels; still nothing more fits.
        idle1.start(QStringLiteral("laptop"));
        idle2.start(QStringLiteral("laptop"));
        QVERIFY(idle1.finished());
        QVERIFY(idle2.finished());
        QCOMPARE(idle1.outcome, Client::Ready);
        QCOMPARE(idle2.outcome, Client::Ready);
        Client still;
        QVERIFY(still.open(port(), QStringLiteral("laptop")));
        QCOMPARE(still.code, Handshake::kHostBusy);
        QCOMPARE(m_server->openTunnels(), 2);
        // A handshake that ends without a tunnel gives its place back.
        idle1.socket.abort();
        QTRY_COMPARE(m_server->heldSockets(), 2);
        Client later;
        QVERIFY(later.open(port(), QStringLiteral("laptop"), QStringLiteral("wrong")));
        QCOMPARE(later.code, Handshake::kUnauthorized);
        QTRY_COMPARE(m_server->heldSockets(), 2);
    }

    // With no descriptor left, accept fails and QTcpServer would stop accepting for good; the
    // waiting client is taken once descriptors are free again.
    void acceptsAgainOnceDescriptorsAreFree()
    {
        // Its descriptor exists and the kernel completes the connection into the listen
        // backlog; the host accepts only once the event loop runs, with no descriptor left.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        QVERIFY(fd >= 0);
        sockaddr_in host {};
        host.sin_family = AF_INET;
        host.sin_port = htons(port());
        host.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        QCOMPARE(::connect(fd, reinterpret_cast<const sockaddr *>(&host), sizeof host), 0);
        Client waiting;
        QVERIFY(waiting.socket.setSocketDescriptor(fd));
        rlimit saved {};
        QCOMPARE(::getrlimit(RLIMIT_NOFILE, &saved), 0);
        // The lowest free descriptor becomes the limit: no descriptor can be had.
        const int lowestFree = ::dup(0);
        QVERIFY(lowestFree >= 0);
        ::close(lowestFree);
        rlimit none = saved;
        none.rlim_cur = rlim_t(lowestFree);
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &none), 0);
        const bool said = QTest::qWaitFor(
            [&] { return m_log.join('\n').contains("out of file descriptors"); }, 5000);
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &saved), 0);
        QVERIFY(said);
        QCOMPARE(m_server->pendingHandshakes(), 0);
        waiting.start(QStringLiteral("laptop"));
        QVERIFY(waiting.finished());
        QCOMPARE(waiting.outcome, Client::Ready);
        QVERIFY(waiting.echoes("accepted after all"));
    }

    void stopClosesEveryTunnel()
    {
        Client a;
        QVERIFY(a.open(port(), QStringLiteral("laptop")));
        Client idle;
        QVERIFY(idle.connectFrom(port()));
        m_server->stop();
        QVERIFY(a.closedByHost());
        QVERIFY(idle.closedByHost());
        QCOMPARE(m_server->openTunnels(), 0);
        QCOMPARE(m_server->pendingHandshakes(), 0);
    }

    void newPairingCodeClosesTheOldTunnels()
    {
        QSignalSpy closed(m_server, &TunnelServer::tunnelClosed);
        Client old;
        QVERIFY(old.open(port(), QStringLiteral("laptop")));
        Client midway; // has its challenge under the old code
        QVERIFY(midway.connectFrom(port()));
        m_server->setCredentials(kAccount, QStringLiteral("fresh-code"));
        QVERIFY(old.closedByHost());
        QVERIFY(midway.closedByHost());
        QCOMPARE(closed.size(), 1);
        QCOMPARE(m_server->openTunnels(), 0);
        Client again;
        QVERIFY(again.open(port(), QStringLiteral("laptop")));
        QCOMPARE(again.code, Handshake::kUnauthorized);
        Client fresh;
        QVERIFY(fresh.open(port(), QStringLiteral("laptop"), QStringLiteral("fresh-code")));
        QCOMPARE(fresh.outcome, Client::Ready);
        QVERIFY(fresh.echoes("new"));
    }

    void unreachableTargetIsRefused()
    {
        quint16 closedPort = 0;
        {
            QTcpServer probe;
            probe.listen(QHostAddress::LocalHost);
            closedPort = probe.serverPort();
        }
        TunnelServer::Settings s;
        delete m_server;
        s.listenAddress = QHostAddress::LocalHost;
        s.listenPort = 0;
        s.targetPort = closedPort;
        m_server = new TunnelServer(s);
        m_server->setCredentials(kAccount, kCode);
        QString error;
        QVERIFY(m_server->start(&error));
        Client c;
        QVERIFY(c.open(port(), QStringLiteral("laptop")));
        QCOMPARE(c.outcome, Client::Refused);
        QCOMPARE(c.code, Handshake::kTargetUnreachable);
    }

    void listensBeyondLoopbackAndSaysWhyItCannot()
    {
        QTcpServer taken;
        QVERIFY(taken.listen(QHostAddress::LocalHost));
        TunnelServer::Settings s;
        s.listenAddress = QHostAddress::LocalHost;
        s.listenPort = taken.serverPort();
        TunnelServer busy(s);
        busy.setCredentials(kAccount, kCode);
        QString error;
        QVERIFY(!busy.start(&error));
        QVERIFY2(error.contains(QString::number(taken.serverPort())), qPrintable(error));
        TunnelServer unconfigured(TunnelServer::Settings {});
        QVERIFY(!unconfigured.start(&error));
        if (!m_isolated)
            QSKIP("listening on every interface only in the test's own network namespace");
        s.listenAddress = QHostAddress::Any;
        s.listenPort = 0;
        s.targetPort = m_target->serverPort();
        TunnelServer any(s);
        any.setCredentials(kAccount, kCode);
        QVERIFY2(any.start(&error), qPrintable(error));
        Client v6;
        QVERIFY(v6.open(any.port(), QStringLiteral("laptop"), kCode, kAccount, many(1)));
        QCOMPARE(v6.outcome, Client::Ready);
        QVERIFY(v6.echoes("over IPv6"));
    }

    // Both ends know end records: they agree on them in the sealed part of the handshake, and
    // the client's end record ends the tunnel as a clean end; a stream that stops without one
    // is reported as broken off.
    void endRecordsAreAgreedAndEndTheTunnel_data()
    {
        QTest::addColumn<bool>("withEnd");
        QTest::newRow("ended with the record") << true;
        QTest::newRow("stopped without it") << false;
    }

    void endRecordsAreAgreedAndEndTheTunnel()
    {
        QFETCH(bool, withEnd);
        Client c;
        QVERIFY(c.open(port(), QStringLiteral("laptop")));
        QVERIFY(c.channel && c.channel->endRecords);
        QVERIFY(c.echoes("before"));
        if (withEnd)
            c.socket.write(c.channel->sealer.sealEnd());
        else
            c.socket.disconnectFromHost();
        QVERIFY(QTest::qWaitFor([&] { return m_server->openTunnels() == 0; }, 10000));
        QVERIFY(c.closedByHost());
        QCOMPARE(m_log.join('\n').contains("broke off before its end"), !withEnd);
    }

    // A client from before end records leaves them out of its request: the host's reply does
    // too (and grants no lanes), and an empty record stays what it was to such a client, a bad one.
    void clientThatDoesNotKnowEndRecordsGetsNone()
    {
        QTcpSocket s;
        s.connectToHost(QHostAddress::LocalHost, port());
        QVERIFY(s.waitForConnected(5000));
        s.write(Handshake::encodeHello());
        QVERIFY(QTest::qWaitFor([&] { return s.canReadLine(); }, 10000));
        const auto challenge = Handshake::parseChallenge(s.readLine().chopped(1));
        QVERIFY(challenge.value);
        Srp::ClientExchange exchange;
        QString why;
        QVERIFY(exchange.respond(
            kAccount, kCode, challenge.value->salt, challenge.value->serverPublic, &why));
        SecureChannel channel(exchange.keys().clientToServer, exchange.keys().serverToClient);
        s.write(Handshake::encodeProof({exchange.publicValue(), exchange.proof()})
            + channel.sealer.seal(QByteArray(R"({"clientID":"old laptop","lanes":3})")));
        QVERIFY(QTest::qWaitFor([&] { return s.canReadLine(); }, 10000));
        const auto answer = Handshake::parseAnswer(s.readLine().chopped(1));
        QVERIFY(answer.value && exchange.serverProofMatches(answer.value->serverProof));
        std::optional<QByteArray> record;
        bool bad = false;
        QVERIFY(QTest::qWaitFor(
            [&] { return (record = channel.opener.takeRecord(&s, 4096, &bad)) || bad; }, 10000));
        const auto reply = Handshake::parseReply(record->chopped(1));
        QVERIFY(reply.value);
        QCOMPARE(reply.value->code, Handshake::kSuccess);
        QVERIFY(!reply.value->endRecords);
        QVERIFY(!record->contains("endRecord"));
        // Lanes only come with end records: a stream that stops must be told from one that ends.
        QVERIFY(!record->contains("lanes"));

        s.write(channel.sealer.sealEnd());
        QVERIFY(
            QTest::qWaitFor([&] { return s.state() == QAbstractSocket::UnconnectedState; }, 5000));
        QVERIFY(m_log.join('\n').contains("did not authenticate"));
    }

    // Through a relay a tunnel runs over several connections; the host spreads its records
    // over all of them once every lane has joined, and losing one ends the tunnel.
    void lanesCarryTheTunnel()
    {
        LanedTunnel t;
        QVERIFY(t.open(port(), 3));
        QVERIFY(t.striper);
        QCOMPARE(t.striper->lanes(), 3);
        QVERIFY(t.echoes("before the lanes"));
        QVERIFY(t.joinAll(port()));
        QVERIFY2(t.echoes(QByteArray(4 * 1024 * 1024 + 3, 'q')), qPrintable(m_log.join('\n')));
        QVERIFY(m_log.join('\n').contains("runs over 3 connections"));
        QCOMPARE(m_server->openTunnels(), 1);
        // Qt cannot tell a lane's reset from its end: the loss shows once the lane is needed.
        t.lanes.at(1)->abort();
        t.app->write(QByteArray(512 * 1024, 'x'));
        QVERIFY(QTest::qWaitFor([&] { return m_server->openTunnels() == 0; }, 10000));
    }

    void joinsThatProveNothingAreClosed_data()
    {
        QTest::addColumn<QString>("what");
        QTest::newRow("unknown tunnel") << "tunnel";
        QTest::newRow("another lane's token") << "token";
        QTest::newRow("lane joined already") << "twice";
        QTest::newRow("lane past the grant") << "past";
    }

    void joinsThatProveNothingAreClosed()
    {
        QFETCH(QString, what);
        LanedTunnel t;
        QVERIFY(t.open(port(), 3));
        const Handshake::LaneGrant g = t.client.handshake->laneGrant();
        QByteArray join;
        if (what == "tunnel") {
            const QByteArray other = Handshake::newLaneGrant(3).tunnel;
            join = Handshake::encodeJoin({other, 1, Handshake::laneToken(g.key, other, 1)});
        } else if (what == "token") {
            join = Handshake::encodeJoin({g.tunnel, 1, Handshake::laneToken(g.key, g.tunnel, 2)});
        } else if (what == "twice") {
            QTcpSocket *first = LanedTunnel::connectLane(port(), t.joinLine(1), &t.holder);
            QVERIFY(first && t.striper->join(1, first));
            join = t.joinLine(1);
        } else {
            join = t.joinLine(5);
        }
        std::unique_ptr<QTcpSocket> s(LanedTunnel::connectLane(port(), join, nullptr));
        QVERIFY(s);
        QVERIFY(LanedTunnel::closed(s.get()));
        QVERIFY2(
            m_log.join('\n').contains(
                what == "twice" || what == "past" ? "takes no lane" : "joins no tunnel open here"),
            qPrintable(m_log.join('\n')));
        // The tunnel itself goes on.
        QVERIFY(t.echoes("still here"));
        QCOMPARE(m_server->openTunnels(), 1);
    }

    // A short tunnel may end before its lanes are through the relay: a lane that proves itself
    // then is closed without a word, and once the tunnel is long gone its id means nothing.
    void laneAfterItsTunnelEndedIsClosedQuietly()
    {
        makeServerWaitingForLanes(1500);
        LanedTunnel t;
        QVERIFY(t.open(port(), 3));
        QVERIFY(t.echoes("short"));
        t.app->disconnectFromHost();
        QVERIFY(QTest::qWaitFor([&] { return m_server->openTunnels() == 0; }, 5000));

        std::unique_ptr<QTcpSocket> late(LanedTunnel::connectLane(port(), t.joinLine(1), nullptr));
        QVERIFY(late);
        QVERIFY(LanedTunnel::closed(late.get()));
        QVERIFY2(!m_log.join('\n').contains("closed a connection"), qPrintable(m_log.join('\n')));

        QTest::qWait(2000);
        std::unique_ptr<QTcpSocket> later(LanedTunnel::connectLane(port(), t.joinLine(2), nullptr));
        QVERIFY(later);
        QVERIFY(LanedTunnel::closed(later.get()));
        QVERIFY2(
            m_log.join('\n').contains("joins no tunnel open here"), qPrintable(m_log.join('\n')));
    }

    // Lanes that do not all come leave the tunnel on its first connection, and a host without
    // room for more grants none.
    void tunnelKeepsOneLaneWhenTheOthersDoNotCome()
    {
        makeServerWaitingForLanes(300);
        LanedTunnel t;
        QVERIFY(t.open(port(), 3));
        QTcpSocket *one = LanedTunnel::connectLane(port(), t.joinLine(1), &t.holder);
        QVERIFY(one && t.striper->join(1, one));
        QVERIFY(LanedTunnel::closed(one));
        QVERIFY(t.echoes(QByteArray(1024 * 1024, 'o')));

        makeServerWithRoomFor(2);
        LanedTunnel full;
        QVERIFY(full.open(port(), 8));
        QCOMPARE(full.client.handshake->laneGrant().lanes, 1);
        QVERIFY(full.echoes("one lane"));
    }

    void tamperedRecordClosesTheTunnel()
    {
        Client c;
        QVERIFY(c.open(port(), QStringLiteral("laptop")));
        QVERIFY(c.echoes("before"));
        QByteArray record = c.channel->sealer.seal(QByteArray("after"));
        record[6] = char(record[6] ^ 1);
        c.socket.write(record);
        QVERIFY(c.closedByHost());
        QVERIFY(m_log.join('\n').contains("did not authenticate"));
        QVERIFY(QTest::qWaitFor([&] { return m_server->openTunnels() == 0; }, 2000));
    }
};

namespace {
// As root: a network namespace of this process's own, with lo up and addresses fd00::1...
bool enterOwnNetwork()
{
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0)
        return false;
    QString script = QStringLiteral("ip link set lo up && sysctl -qw net.ipv6.ip_nonlocal_bind=1");
    for (int i = 1; i <= kAddresses; ++i)
        script += QStringLiteral(" && ip -6 addr add %1/128 dev lo nodad").arg(many(i).toString());
    for (const QString &prefix : kLocalPrefixes)
        script += QStringLiteral(" && ip -6 route add local %1 dev lo").arg(prefix);
    return std::system(script.toLocal8Bit().constData()) == 0;
}
} // namespace

int main(int argc, char *argv[])
{
    const bool isolated = enterOwnNetwork(); // before any thread starts
    QCoreApplication app(argc, argv);
    if (!isolated)
        qInfo("not root: the cases with many addresses are skipped");
    TestTunnelServer test(isolated);
    return QTest::qExec(&test, argc, argv);
}

#include "tst_tunnel_server.moc"
