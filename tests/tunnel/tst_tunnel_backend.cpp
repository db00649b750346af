// The tunnel as a user has it: the real backend, started through the app's client, and the
// real vantorelle-connect tool in front of a small echo service.
#include "api/host_api.h"
#include "backend_rig.h"
#include "task_runner.h"

#include "echo_target.h"
#include "port_holder.h"
#include <QCryptographicHash>
#include <QNetworkAccessManager>
#include <QRandomGenerator>

#include <QTcpServer>
#include <QTimer>

#include <memory>
#include <vector>

using BackendRig::BackendProcess;
using BackendRig::descriptors;
using BackendRig::limitDescriptors;

namespace {
const QString kAccount = QStringLiteral("alice");
const QString kPassword = QStringLiteral("correct horse");
// Tests search the backend's output for this text, so it should be a string that no ordinary log
// line contains.
const QString kCode = QStringLiteral("pair-7731");

// Sends the payload and collects what comes back until as many bytes have arrived or 30 seconds
// are over. The result of the wait can be dropped: a short, altered or overlong answer fails the
// comparison. A socket that is still connecting will do, since Qt buffers the write until it is
// connected.
bool echoes(QTcpSocket &socket, const QByteArray &payload)
{
    socket.write(payload);
    QByteArray got;
    (void)QTest::qWaitFor(
        [&] {
            got += socket.readAll();
            return got.size() >= payload.size();
        },
        30000);
    return got == payload;
}
} // namespace

// init() gives each test, and each row of a table, a backend process of its own; the data
// directory, the echo service and the network manager last for the whole run. A tunnel runs from a
// local socket through the connect tool and the backend to the echo service, and the tests compare
// both ends with what the control API reports.
class TestTunnelBackend : public QObject
{
    Q_OBJECT

    QTemporaryDir m_data;
    EchoTarget m_target;
    // Chosen anew in init(), and used both in the backend's ini file and by the connect tools.
    quint16 m_tunnelPort = 0;
    // Tests that need another backend call reset() before make_unique: an assignment alone would
    // build the new object while the old process is still there.
    std::unique_ptr<BackendProcess> m_backend;
    // Declared before m_api, which is given a pointer to it: members are destroyed in reverse
    // order, so the manager outlives the API object.
    QNetworkAccessManager m_nam;
    std::unique_ptr<HostApi> m_api;

    // A QVERIFY that fails in here returns from this helper only. The test is marked as failed but
    // its next lines still run.
    void writeIni(const QString &listen)
    {
        QVERIFY(BackendRig::writeTunnelIni(m_data.path(), listen, m_target.serverPort()));
    }

    // Starts the host through the control API and returns its answer. A request that gives no
    // answer becomes code -1, so callers can compare the code without a check of their own.
    ApiResponse start(const QString &code = kCode)
    {
        auto out = runTask(m_api->startHost({kAccount, kPassword, code}));
        return out.value.value_or(ApiResponse {-1, QStringLiteral("request failed"), {}});
    }

    // A failed request gives a map with one impossible entry instead of an empty one, because an
    // empty map is what several tests expect when no tunnel is open.
    ClientMap clients()
    {
        auto out = runTask(m_api->getClientInfo());
        return out.value ? out.value->data.clients
                         : ClientMap {{QStringLiteral("request failed"), -1}};
    }

    // From 0 up this is the number of open tunnels, and -1 means that the host is not running. -2
    // (an answer without a status) and -3 (no usable answer) keep a failed request apart from
    // both.
    qint64 status()
    {
        auto out = runTask(m_api->getHostStatus());
        return out.value && out.value->data ? out.value->data->status.value_or(-2) : -3;
    }

private slots:
    void init()
    {
        m_tunnelPort = BackendRig::unusedPort();
        // The ini file has to be there before the host is started, as the listening address is
        // taken from it.
        writeIni(QStringLiteral("127.0.0.1:%1").arg(m_tunnelPort));
        m_backend = std::make_unique<BackendProcess>(m_data.path());
        QVERIFY(m_backend->startAndWait());
        // The control API's port is fixed, unlike the tunnel's, so two backends cannot serve it at
        // once.
        m_api = makeHostApi(&m_nam, QStringLiteral("https://127.0.0.1:60703/"));
    }

    // Runs after a failed test too, so that the next init() does not meet a backend that is still
    // running.
    void cleanup() { m_backend.reset(); }

    void tunnelCarriesBytesAndFillsTheClientTable()
    {
        QCOMPARE(start().code, 2000);
        QCOMPARE(status(), 0);
        // Two tools with the same account and code but different client names: the name is what
        // the client table counts by.
        BackendRig::ConnectTool laptop(m_tunnelPort, kAccount, QStringLiteral("laptop"), kCode);
        BackendRig::ConnectTool desk(m_tunnelPort, kAccount, QStringLiteral("desk"), kCode);
        QVERIFY(laptop.ready() && desk.ready());

        QTcpSocket a, b, c;
        a.connectToHost(QHostAddress::LocalHost, laptop.port());
        QVERIFY(echoes(a, "x"));
        b.connectToHost(QHostAddress::LocalHost, desk.port());
        // One MiB, filled as 262144 random 32-bit words. With random content a lost, repeated or
        // swapped block cannot go unnoticed.
        QByteArray big(1 << 20, Qt::Uninitialized);
        QRandomGenerator::global()->fillRange(
            reinterpret_cast<quint32 *>(big.data()), big.size() / 4);
        QVERIFY(echoes(b, big));
        c.connectToHost(QHostAddress::LocalHost, laptop.port());
        QVERIFY(echoes(c, "hello"));

        // a and c went through laptop and b through desk, and the status is the sum, 3. No waiting
        // is needed: each echo has already been through its tunnel.
        QCOMPARE(clients(), (ClientMap {{"laptop", 2}, {"desk", 1}}));
        QCOMPARE(status(), 3);

        a.disconnectFromHost();
        // The close has to pass through the tool to the backend, two other processes, so the table
        // is polled until it follows.
        QTRY_COMPARE(clients(), (ClientMap {{"laptop", 1}, {"desk", 1}}));
        b.disconnectFromHost();
        // A client whose last tunnel has closed leaves the table; it does not stay with a count of
        // 0.
        QTRY_COMPARE(clients(), (ClientMap {{"laptop", 1}}));
        QCOMPARE(status(), 1);

        // Stopping the host closes every tunnel.
        QCOMPARE(runTask(m_api->stopHost()).value->code, 2000);
        // The client side sees the stop as well: its local socket is closed through the tool.
        QTRY_COMPARE(c.state(), QAbstractSocket::UnconnectedState);
        QCOMPARE(clients(), ClientMap {});
        QCOMPARE(status(), -1);
    }

    void wrongPairingCodeIsRefusedAndTheToolSaysSo()
    {
        QCOMPARE(start().code, 2000);
        BackendRig::ConnectTool guesser(
            m_tunnelPort, kAccount, QStringLiteral("mallory"), QStringLiteral("guess"));
        // Being ready says nothing about the code: the tool gets this far with a wrong one too.
        // The refusal shows only later, so the test opens a local connection and then waits for
        // the tool to exit.
        QVERIFY(guesser.ready());
        QTcpSocket s;
        s.connectToHost(QHostAddress::LocalHost, guesser.port());
        QTRY_COMPARE_WITH_TIMEOUT(guesser.process().state(), QProcess::NotRunning, 20000);
        QCOMPARE(guesser.process().exitCode(), 3);
        QVERIFY(guesser.process().readAllStandardError().contains(
            "could not prove that it knows the pairing code: it answered the proof with a "
            "refusal (4010): Wrong account or pairing code."));
        QTRY_COMPARE(s.state(), QAbstractSocket::UnconnectedState);
        QCOMPARE(clients(), ClientMap {});
        // Neither the right code nor the guessed one may end up in the backend's output.
        QVERIFY(!m_backend->output().contains(kCode.toUtf8()));
        QVERIFY(!m_backend->output().contains("guess\""));
    }

    void newPairingCodeClosesTheOldTunnelsAndTakesEffect()
    {
        QCOMPARE(start().code, 2000);
        BackendRig::ConnectTool early(m_tunnelPort, kAccount, QStringLiteral("early"), kCode);
        QVERIFY(early.ready());
        QTcpSocket open;
        open.connectToHost(QHostAddress::LocalHost, early.port());
        QVERIFY(echoes(open, "before"));
        QCOMPARE(clients(), (ClientMap {{"early", 1}}));

        QCOMPARE(start(QStringLiteral("fresh-code")).code, 2000); // same account: code replaced
        // The tunnel opened with the old code is closed, and the table says so.
        QTRY_COMPARE(open.state(), QAbstractSocket::UnconnectedState);
        // Polled apart from the socket, since the local side and the backend's table need not
        // change at the same moment.
        QTRY_COMPARE(clients(), ClientMap {});
        QVERIFY(m_backend->output().contains("closed 1 tunnel(s) opened with the old one"));

        // The replaced code must be worth no more than a wrong one: the tool gets ready and then
        // exits, as in the test above.
        BackendRig::ConnectTool old(m_tunnelPort, kAccount, QStringLiteral("old"), kCode);
        QVERIFY(old.ready());
        QTcpSocket s;
        s.connectToHost(QHostAddress::LocalHost, old.port());
        QTRY_COMPARE_WITH_TIMEOUT(old.process().state(), QProcess::NotRunning, 20000);
        BackendRig::ConnectTool fresh(
            m_tunnelPort, kAccount, QStringLiteral("fresh"), QStringLiteral("fresh-code"));
        QVERIFY(fresh.ready());
        QTcpSocket t;
        t.connectToHost(QHostAddress::LocalHost, fresh.port());
        QVERIFY(echoes(t, "ok"));
        QVERIFY(!m_backend->output().contains("fresh-code"));
    }

    void tunnelThatCannotListenFailsTheStartAndSaysWhy()
    {
        QTcpServer taken;
        // Holds a port on all interfaces for the whole test, so the backend cannot get it however
        // long it tries.
        QVERIFY(taken.listen(QHostAddress::Any));
        m_backend.reset();
        writeIni(QStringLiteral("*:%1").arg(taken.serverPort()));
        m_backend = std::make_unique<BackendProcess>(m_data.path());
        QVERIFY(m_backend->startAndWait());
        const ApiResponse r = start();
        QCOMPARE(r.code, 5003);
        // The port in the message lets the user see which setting to change.
        QVERIFY2(r.message.contains(QString::number(taken.serverPort())), qPrintable(r.message));
        // A start that failed must not leave a host that counts as running.
        QCOMPARE(status(), -1);

        // Not an address at all.
        m_backend.reset();
        writeIni(QStringLiteral("somewhere:%1").arg(m_tunnelPort));
        m_backend = std::make_unique<BackendProcess>(m_data.path());
        QVERIFY(m_backend->startAndWait());
        // An address that cannot be read gives the same code as one that cannot be bound.
        QCOMPARE(start().code, 5003);
    }

    // A [relay] or [rendezvous] section that cannot be used (or a record with nothing in it)
    // costs the host nothing: it starts, says why in one line, and direct clients get in.
    void unusableRelayOrRendezvousLeavesTheHostRunning_data()
    {
        // "section" is the ini section, "relay" the lines written into it, for [rendezvous] as
        // well, and "says" a part of the line that the backend must print.
        QTest::addColumn<QString>("section");
        QTest::addColumn<QString>("relay");
        QTest::addColumn<QString>("says");
        QTest::newRow("udp") << "relay"
                             << "url=turn:192.0.2.1:3478?transport=udp\nuser=u\npassword-file=p"
                             << "only ?transport=tcp is supported";
        QTest::newRow("a CA file for turn:")
            << "relay"
            << "url=turn:192.0.2.1:3478\nuser=u\npassword-file=p\nca-file=tunnel.ini"
            << "ca-file is for turns:";
        // tunnel.ini serves as the CA file because it exists and holds no certificate, so the
        // complaint is about its content and not about a missing file.
        QTest::newRow("a CA file without certificates")
            << "relay"
            << "url=turns:192.0.2.1\nuser=u\npassword-file=p\nca-file=tunnel.ini"
            << "holds no PEM certificate";
        QTest::newRow("no credentials") << "relay"
                                        << "url=turn:192.0.2.1:3478"
                                        << "needs either user";
        // The same message as without credentials: exactly one of the two kinds has to be given.
        QTest::newRow("both credentials")
            << "relay"
            << "url=turn:192.0.2.1:3478\nuser=u\npassword-file=p\nauth-secret-file=s"
            << "needs either user";
        QTest::newRow("a permit that is no address")
            << "relay"
            << "url=turn:192.0.2.1:3478\nuser=u\npassword-file=p\npermit=somewhere"
            << "permit takes addresses";
        // The URL and the user are in order here, so the missing file is what is left to complain
        // about.
        QTest::newRow("a missing password file")
            << "relay"
            << "url=turn:127.0.0.1:1\nuser=u\npassword-file=missing.pass"
            << "missing.pass: no such file";
        QTest::newRow("a broker URL that is not MQTT") << "rendezvous"
                                                       << "url=http://192.0.2.1"
                                                       << "[rendezvous] url: the broker URL";
        QTest::newRow("a CA file for mqtt:") << "rendezvous"
                                             << "url=mqtt://192.0.2.1\nca-file=tunnel.ini"
                                             << "ca-file is for mqtts:";
        QTest::newRow("a broker user without a password file") << "rendezvous"
                                                               << "url=mqtt://192.0.2.1\nuser=u"
                                                               << "go together";
        QTest::newRow("a missing broker password file")
            << "rendezvous"
            << "url=mqtt://127.0.0.1:1\nuser=u\npassword-file=missing.pass"
            << "missing.pass: no such file";
        QTest::newRow("nothing to publish") << "rendezvous"
                                            << "url=mqtt://127.0.0.1:1"
                                            << "nothing to publish";
    }
    void unusableRelayOrRendezvousLeavesTheHostRunning()
    {
        QFETCH(QString, section);
        QFETCH(QString, relay);
        QFETCH(QString, says);
        QFile ini(m_data.filePath(QStringLiteral("VantorelleBackend/tunnel.ini")));
        // Appends, so that the tunnel settings written by init() stay in force. The backend is
        // already running by now, so the row also relies on the file being read when the host
        // starts, not when the process does.
        QVERIFY(ini.open(QIODevice::Append));
        ini.write(QStringLiteral("[%1]\n%2\n").arg(section, relay).toUtf8());
        // Closing writes out what QFile has buffered; the backend is another process and would not
        // see it before.
        ini.close();
        QCOMPARE(start().code, 2000);
        // One line says it, and says what it is about.
        const auto said = [&] {
            const QList<QByteArray> lines = m_backend->output().split('\n');
            return std::any_of(lines.cbegin(), lines.cend(), [&](const QByteArray &l) {
                // Both conditions have to hold for the same line, for instance one that starts
                // with "relay: " and also names the fault.
                return l.startsWith((section + QStringLiteral(": ")).toUtf8())
                    && l.contains(says.toUtf8());
            });
        };
        // The output arrives from another process, so the line may come a little after the answer
        // to start().
        QTRY_VERIFY2(said(), m_backend->output().constData());
        BackendRig::ConnectTool laptop(m_tunnelPort, kAccount, QStringLiteral("laptop"), kCode);
        QVERIFY(laptop.ready());
        QTcpSocket a;
        a.connectToHost(QHostAddress::LocalHost, laptop.port());
        QVERIFY(echoes(a, "direct"));
    }

    void tunnelListensOnEveryInterfaceByDefault()
    {
        m_backend.reset();
        // Without an ini file the backend falls back to its own defaults: each interface, port
        // 60704.
        QFile::remove(m_data.filePath(QStringLiteral("VantorelleBackend/tunnel.ini")));
        m_backend = std::make_unique<BackendProcess>(m_data.path());
        QVERIFY(m_backend->startAndWait());
        const ApiResponse r = start();
        // The default port cannot be moved out of the way, so another program that has it says
        // nothing about the backend. Any other code still fails the test below.
        if (r.code == 5003)
            QSKIP("port 60704 is taken here: run the tests in their own network namespace");
        QCOMPARE(r.code, 2000);
        QVERIFY(QTest::qWaitFor(
            [&] { return m_backend->output().contains("listening on every interface:60704"); },
            5000));
    }

    // Another program's outgoing connection has the tunnel's port as its local port for a
    // moment: the start waits for it instead of failing with 5003.
    void tunnelPortHeldForAMomentStillStarts()
    {
        PortHolder holder(m_tunnelPort);
        QVERIFY(holder.holding());
        // The timer fires inside start(), which runs the event loop while it waits for the answer.
        // The backend therefore meets a taken port at first and has to keep trying for about 1.5
        // seconds.
        QTimer::singleShot(1500, [&] { holder.release(); });
        QCOMPARE(start().code, 2000);
        QVERIFY(holder.released()); // so the tunnel listened only once the port was free
        BackendRig::ConnectTool laptop(m_tunnelPort, kAccount, QStringLiteral("laptop"), kCode);
        QVERIFY(laptop.ready());
        QTcpSocket s;
        s.connectToHost(QHostAddress::LocalHost, laptop.port());
        QVERIFY(echoes(s, "held"));
    }

    // With few descriptors the backend refuses the tunnels it cannot hold and says why to the
    // client, while the open tunnels and the control API go on; new ones fit once some have
    // closed. vantorelle-connect reports the refusal and goes on, and neither process keeps
    // the refused connections.
    void tunnelsPastTheDescriptorLimitAreRefusedCleanly()
    {
        // The 64 its tunnel keeps for the rest leave 16 sockets: 8 tunnels.
        constexpr rlim_t kLimit = 80;
        // A tunnel takes two sockets, one towards the client and one towards the target: (80 - 64)
        // / 2 = 8.
        constexpr int kFit = 8;
        m_backend.reset();
        m_backend = std::make_unique<BackendProcess>(m_data.path());
        // Has to come before startAndWait(), since it prepares the process that is about to be
        // started. That is why the backend from init() is replaced.
        limitDescriptors(m_backend->process(), kLimit);
        QVERIFY(m_backend->startAndWait());
        QCOMPARE(start().code, 2000);
        BackendRig::ConnectTool laptop(m_tunnelPort, kAccount, QStringLiteral("laptop"), kCode);
        QVERIFY(laptop.ready());

        std::vector<std::unique_ptr<QTcpSocket>> open;
        for (int i = 0; i < kFit; ++i) {
            // Held by pointer because a QTcpSocket can be neither copied nor moved, and because
            // two of them are replaced further down.
            open.push_back(std::make_unique<QTcpSocket>());
            open.back()->connectToHost(QHostAddress::LocalHost, laptop.port());
            QVERIFY2(echoes(*open.back(), "tunnel " + QByteArray::number(i)),
                m_backend->output().constData());
        }
        QCOMPARE(status(), kFit);
        const qint64 backendPid = m_backend->process().processId();
        const qint64 toolPid = laptop.process().processId();
        // Counted with all eight tunnels open. After the refusals the numbers must come back to
        // this level or lower, or refused connections are leaking.
        const qsizetype backendBefore = descriptors(backendPid);
        const qsizetype toolBefore = descriptors(toolPid);

        // More: each refused by the host and closed by the tool, which keeps running.
        for (int i = 0; i < 12; ++i) {
            QTcpSocket extra;
            extra.connectToHost(QHostAddress::LocalHost, laptop.port());
            extra.write("x");
            // Waits for each refusal before the next attempt, so the twelve come one after
            // another.
            QTRY_COMPARE_WITH_TIMEOUT(extra.state(), QAbstractSocket::UnconnectedState, 20000);
        }
        QTRY_COMPARE(laptop.said().count("refused by the host (5030): The host has as many "
                                         "tunnels open as it can; try again later."),
            12);
        QCOMPARE(laptop.process().state(), QProcess::Running);
        // The tool reports each of the twelve refusals, but the backend writes its line just once,
        // so a busy client cannot flood the log.
        QCOMPARE(m_backend->output().count("as many tunnels open as it can"), 1);
        QCOMPARE(status(), kFit);
        QCOMPARE(clients(), (ClientMap {{"laptop", kFit}}));
        for (auto &s : open)
            QVERIFY(echoes(*s, "still open"));
        QTRY_VERIFY(descriptors(backendPid) <= backendBefore);
        QTRY_VERIFY(descriptors(toolPid) <= toolBefore);

        // Two close; two new ones fit again.
        open[0]->disconnectFromHost();
        open[1]->disconnectFromHost();
        // Waits until the backend has let go of both tunnels, 8 - 2 = 6; a new connection made
        // earlier could still be refused.
        QTRY_COMPARE(status(), kFit - 2);
        for (int i = 0; i < 2; ++i) {
            // The assignment destroys the old, closed socket and puts a fresh one in its place.
            open[i] = std::make_unique<QTcpSocket>();
            open[i]->connectToHost(QHostAddress::LocalHost, laptop.port());
            QVERIFY(echoes(*open[i], "again"));
        }
        QCOMPARE(status(), kFit);
    }

    // vantorelle-connect under a descriptor limit of its own: the local connection it has no
    // room for is closed and reported, and the tool goes on with the others.
    void connectToolPastItsDescriptorLimitClosesTheNewConnection()
    {
        // 32 kept for the rest leaves 8 sockets: 4 tunnels.
        constexpr rlim_t kLimit = 40;
        // Again two sockets for a tunnel, the local one and the one to the host: (40 - 32) / 2 =
        // 4.
        constexpr int kFit = 4;
        QCOMPARE(start().code, 2000);
        // The last argument limits the tool alone. The backend keeps its usual limit, so a refusal
        // here cannot come from the host.
        BackendRig::ConnectTool laptop(m_tunnelPort, kAccount, QStringLiteral("laptop"), kCode,
            BackendRig::unusedPort(), kLimit);
        QVERIFY(laptop.ready());
        std::vector<std::unique_ptr<QTcpSocket>> open;
        for (int i = 0; i < kFit; ++i) {
            open.push_back(std::make_unique<QTcpSocket>());
            open.back()->connectToHost(QHostAddress::LocalHost, laptop.port());
            QVERIFY(echoes(*open.back(), "tunnel " + QByteArray::number(i)));
        }
        QTcpSocket extra;
        extra.connectToHost(QHostAddress::LocalHost, laptop.port());
        // Nothing is sent on this socket: the tool closes it without waiting for data.
        QTRY_COMPARE_WITH_TIMEOUT(extra.state(), QAbstractSocket::UnconnectedState, 20000);
        QTRY_VERIFY(laptop.said().contains("as many as the descriptor limit allows"));
        QCOMPARE(laptop.process().state(), QProcess::Running);
        // The count at the host is unchanged, so the surplus connection did not become a tunnel.
        QCOMPARE(status(), kFit);
        for (auto &s : open)
            QVERIFY(echoes(*s, "still open"));
        open.front()->disconnectFromHost();
        // Only once the host counts 4 - 1 = 3 is the next connection tried.
        QTRY_COMPARE(status(), kFit - 1);
        QTcpSocket again;
        again.connectToHost(QHostAddress::LocalHost, laptop.port());
        QVERIFY(echoes(again, "room again"));
    }
};

// The sockets, timers and API requests above need a running event loop, which the QCoreApplication
// made here provides.
QTEST_GUILESS_MAIN(TestTunnelBackend)
#include "tst_tunnel_backend.moc"
