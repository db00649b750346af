// The view model against the real VantorelleBackend.exe: stopped, started with a client
// connected through the real vantorelle-connect, stopped again.
#include "../backend/backend_process.h"

#include "api/host_api.h"
#include "common/console.h"
#include "platform/service_registry.h"
#include "screens/host_info_view_model.h"
#include "scripted_server.h"
#include "settled.h"

#include <QNetworkAccessManager>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

using namespace std::chrono_literals;

namespace {
const QString kAccount = QStringLiteral("alice");
const QString kCode = QStringLiteral("123456");

QCoro::Task<void> startHost(HostApi *api, std::shared_ptr<ApiResponse> into)
{
    *into
        = co_await api->startHost(HostStartRequest {kAccount, QStringLiteral("secret-pw"), kCode});
}

// One refresh, waited for.
bool refreshOnce(HostInfoViewModel &vm)
{
    vm.startRefresh();
    vm.stopRefresh();
    return QTest::qWaitFor([&] { return vm.refreshesUnderWay() == 0; }, 10000);
}

// The local service the tunnel leads to; it only has to accept.
class Target : public QTcpServer
{
public:
    Target()
    {
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *s = nextPendingConnection())
                s->setParent(this);
        });
        listen(QHostAddress::LocalHost);
    }
};

// vantorelle-connect as client "laptop": every connection to its listener is one tunnel.
class ConnectTool
{
public:
    ConnectTool(quint16 tunnelPort, quint16 listenPort)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("VANTORELLE_PAIRING_CODE"), kCode);
        m_process.setProcessEnvironment(env);
        m_process.start(QDir(qEnvironmentVariable("VANTORELLE_BIN_DIR"))
                            .filePath(QStringLiteral("vantorelle-connect")),
            {QStringLiteral("--host"), QStringLiteral("127.0.0.1:%1").arg(tunnelPort),
                QStringLiteral("--peer"), kAccount, QStringLiteral("--client-id"),
                QStringLiteral("laptop"), QStringLiteral("--listen"),
                QStringLiteral("127.0.0.1:%1").arg(listenPort)});
    }
    ~ConnectTool()
    {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    bool ready()
    {
        return QTest::qWaitFor(
            [&] {
                m_out += m_process.readAllStandardOutput();
                return m_out.contains("listening on");
            },
            20000);
    }

private:
    QProcess m_process;
    QByteArray m_out;
};
} // namespace

class TestHostInfoBackend : public QObject
{
    Q_OBJECT

private slots:
    void cleanup()
    {
        ServiceRegistry::instance().clear();
        Console::setSink({});
    }

    void dashboardCycle()
    {
        QTemporaryDir data;
        QVERIFY(data.isValid());
        Target target;
        const quint16 tunnelPort = ScriptedServer::unusedPort();
        QVERIFY(QDir().mkpath(data.filePath(QStringLiteral("VantorelleBackend"))));
        QFile ini(data.filePath(QStringLiteral("VantorelleBackend/tunnel.ini")));
        QVERIFY(ini.open(QIODevice::WriteOnly));
        ini.write(QStringLiteral("[tunnel]\nlisten=127.0.0.1:%1\ntarget=127.0.0.1:%2\n")
                      .arg(tunnelPort)
                      .arg(target.serverPort())
                      .toUtf8());
        ini.close();
        const quint16 port = ScriptedServer::unusedPort();
        QProcessEnvironment extra;
        extra.insert(QStringLiteral("VANTORELLE_BACKEND_PORT"), QString::number(port));
        backend_test::BackendProcess backend(data.path(), extra);
        QVERIFY2(backend.startAndWait(), backend.output().constData());

        QStringList lines;
        Console::setSink([&](const QString &line) { lines << line; });
        QNetworkAccessManager nam;
        HostApi &api = ServiceRegistry::instance().registerService<HostApi>(
            makeHostApi(&nam, QStringLiteral("http://127.0.0.1:%1/").arg(port)));
        HostInfoViewModel vm(1h);

        // Stopped: status -1, the self step refused, no clients.
        QVERIFY(refreshOnce(vm));
        QCOMPARE(vm.status(), -1);
        QCOMPARE(vm.selfPeerID(), u"loading");
        QVERIFY(vm.clients().isEmpty());
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines[0].startsWith(
                     QLatin1String("Failed to get self: Exception: Failed to get self: ")),
            qPrintable(lines[0]));

        // Started: a status of 0 or more and the account as the access code.
        auto started = std::make_shared<ApiResponse>();
        const auto start = runSettled(startHost(&api, started));
        QTRY_VERIFY_WITH_TIMEOUT(start->done, 30000);
        QVERIFY2(!start->failure, qPrintable(start->failure.value_or(QString())));
        QCOMPARE(started->code, 2000);

        lines.clear();
        vm.startRefresh();
        QTRY_COMPARE_WITH_TIMEOUT(vm.refreshesUnderWay(), 0, 20000);
        QVERIFY2(lines.isEmpty(), qPrintable(lines.join('\n')));
        QVERIFY(vm.status() >= 0);
        QCOMPARE(vm.selfPeerID(), u"alice");
        QVERIFY(vm.isRefreshing());
        vm.stopRefresh();

        // A client with two open tunnels: one row, and the status counts the tunnels.
        const quint16 listenPort = ScriptedServer::unusedPort();
        ConnectTool tool(tunnelPort, listenPort);
        QVERIFY(tool.ready());
        QTcpSocket first;
        QTcpSocket second;
        first.connectToHost(QHostAddress::LocalHost, listenPort);
        second.connectToHost(QHostAddress::LocalHost, listenPort);
        QVERIFY(first.waitForConnected(10000) && second.waitForConnected(10000));
        const ClientMap laptop {{QStringLiteral("laptop"), 2}};
        QTRY_VERIFY_WITH_TIMEOUT(refreshOnce(vm) && vm.clients() == laptop, 20000);
        QCOMPARE(vm.clientList()->rows(), laptop);
        QCOMPARE(vm.status(), 2);
        vm.startRefresh();

        // Logout: confirmed, the refresh stops, the values stay.
        const auto stop = runSettled(vm.stopHost());
        QTRY_VERIFY_WITH_TIMEOUT(stop->done, 20000);
        QVERIFY2(!stop->failure, qPrintable(stop->failure.value_or(QString())));
        QVERIFY(!vm.isRefreshing());
        QCOMPARE(vm.selfPeerID(), u"alice");

        // The backend reports the host stopped, and its tunnels closed, on the next refresh.
        QVERIFY(refreshOnce(vm));
        QCOMPARE(vm.status(), -1);
        QVERIFY(vm.clients().isEmpty());
        QCOMPARE(vm.clientList()->rowCount(), 0);
        QCOMPARE(vm.selfPeerID(), u"alice");
    }
};

QTEST_GUILESS_MAIN(TestHostInfoBackend)
#include "tst_host_info_backend.moc"
