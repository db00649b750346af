// The view model against the real VantorelleBackend.exe: stopped, started with a client
// connected through the real vantorelle-connect, stopped again.
#include "backend_rig.h"
#include "echo_target.h"

#include "api/host_api.h"
#include "common/console.h"
#include "platform/runtime/service_registry.h"
#include "screens/host_info_view_model.h"
#include "scripted_server.h"
#include "task_runner.h"

#include <QNetworkAccessManager>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

using namespace std::chrono_literals;

namespace {
const QString kAccount = QStringLiteral("alice");
const QString kCode = QStringLiteral("123456");

// runSettled drops a task's result, so this wrapper stores the reply where the test can read it.
// The shared pointer keeps that place alive for as long as the coroutine runs.
QCoro::Task<void> startHost(HostApi *api, std::shared_ptr<ApiResponse> into)
{
    *into
        = co_await api->startHost(HostStartRequest {kAccount, QStringLiteral("secret-pw"), kCode});
}

// One refresh, waited for.
bool refreshOnce(HostInfoViewModel &vm)
{
    // Starting launches a refresh at once and stopping ends just the repetition, so exactly one
    // refresh runs on to its end. The wait gives up after 10 seconds and returns false.
    vm.startRefresh();
    vm.stopRefresh();
    return QTest::qWaitFor([&] { return vm.refreshesUnderWay() == 0; }, 10000);
}

} // namespace

class TestHostInfoBackend : public QObject
{
    Q_OBJECT

private slots:
    // Also runs when a check left the test early, so the process-wide registry and console sink do
    // not carry over.
    void cleanup()
    {
        ServiceRegistry::instance().clear();
        Console::setSink({});
    }

    void dashboardCycle()
    {
        QTemporaryDir data;
        QVERIFY(data.isValid());
        EchoTarget target;
        const quint16 tunnelPort = ScriptedServer::unusedPort();
        QVERIFY(BackendRig::writeTunnelIni(data.path(), tunnelPort, target.serverPort()));
        const quint16 port = ScriptedServer::unusedPort();
        BackendRig::BackendProcess backend(data.path(), port);
        QVERIFY2(backend.startAndWait(), backend.output().constData());

        QStringList lines;
        Console::setSink([&](const QString &line) { lines << line; });
        QNetworkAccessManager nam;
        HostApi &api = ServiceRegistry::instance().registerService<HostApi>(
            makeHostApi(&nam, QStringLiteral("https://127.0.0.1:%1/").arg(port)));
        // With a period of an hour no timer tick falls within the test: each startRefresh stands
        // for one refresh, and the printed lines can be counted.
        HostInfoViewModel vm(1h);

        // Stopped: status -1, the self step refused, no clients.
        QVERIFY(refreshOnce(vm));
        QCOMPARE(vm.status(), -1);
        QCOMPARE(vm.selfPeerID(), u"loading");
        QVERIFY(vm.clients().isEmpty());
        // A stopped host counts as a status, not as an error, so the refused self step is the one
        // source of output.
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines[0].startsWith(
                     QLatin1String("Failed to get self: Exception: Failed to get self: ")),
            qPrintable(lines[0]));

        // Started: a status of 0 or more and the account as the access code.
        auto started = std::make_shared<ApiResponse>();
        const auto start = runSettled(startHost(&api, started));
        QTRY_VERIFY_WITH_TIMEOUT(start->done, 30000);
        // Checked before the code: after a failure the stored reply would still be the default
        // one.
        QVERIFY2(!start->failure, qPrintable(start->failure.value_or(QString())));
        QCOMPARE(started->code, 2000);

        lines.clear();
        vm.startRefresh();
        QTRY_COMPARE_WITH_TIMEOUT(vm.refreshesUnderWay(), 0, 20000);
        QVERIFY2(lines.isEmpty(), qPrintable(lines.join('\n')));
        QVERIFY(vm.status() >= 0);
        QCOMPARE(vm.selfPeerID(), u"alice");
        // The refresh itself has ended, so this tells that the repetition is on, not that a
        // request is under way.
        QVERIFY(vm.isRefreshing());
        vm.stopRefresh();

        // A client with two open tunnels: one row, and the status counts the tunnels.
        const quint16 listenPort = ScriptedServer::unusedPort();
        BackendRig::ConnectTool tool(
            tunnelPort, kAccount, QStringLiteral("laptop"), kCode, listenPort);
        QVERIFY(tool.ready());
        QTcpSocket first;
        QTcpSocket second;
        first.connectToHost(QHostAddress::LocalHost, listenPort);
        second.connectToHost(QHostAddress::LocalHost, listenPort);
        QVERIFY(first.waitForConnected(10000) && second.waitForConnected(10000));
        const ClientMap laptop {{QStringLiteral("laptop"), 2}};
        // A connected socket proves just that the tool's local port took it, while the backend may
        // learn of the tunnel later. So whole refreshes are repeated until the reply shows both
        // tunnels.
        QTRY_VERIFY_WITH_TIMEOUT(refreshOnce(vm) && vm.clients() == laptop, 20000);
        QCOMPARE(vm.clientList()->rows(), laptop);
        QCOMPARE(vm.status(), 2);
        // Turns the repetition on again, so that the logout has something to stop.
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
        // The refused self step leaves the last good value in place; "loading" shows just until
        // the first success.
        QCOMPARE(vm.selfPeerID(), u"alice");
    }
};

QTEST_GUILESS_MAIN(TestHostInfoBackend)
#include "tst_host_info_backend.moc"
