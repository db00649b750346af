// The view model against the real VantorelleBackend.exe: stopped, started, stopped again.
#include "../backend/backend_process.h"

#include "api/host_api.h"
#include "outcome.h"
#include "platform/console.h"
#include "platform/service_registry.h"
#include "screens/host_info_view_model.h"
#include "scripted_server.h"

#include <QNetworkAccessManager>
#include <QTemporaryDir>
#include <QTest>

using namespace std::chrono_literals;

namespace {
QCoro::Task<void> startHost(HostApi *api, std::shared_ptr<ApiResponse> into)
{
    *into = co_await api->startHost(HostStartRequest {
        QStringLiteral("alice"), QStringLiteral("secret-pw"), QStringLiteral("123456")});
}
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
        const quint16 port = ScriptedServer::unusedPort();
        QProcessEnvironment extra;
        extra.insert(QStringLiteral("VANTORELLE_BACKEND_PORT"), QString::number(port));
        backend_test::BackendProcess backend(data.path(), extra);
        QVERIFY2(backend.startAndWait(), backend.output().constData());

        QStringList lines;
        Console::setSink([&](const QString &line) { lines << line; });
        QNetworkAccessManager nam;
        HostApi &api = ServiceRegistry::instance().registerService<HostApi>(
            std::make_unique<_HostApi>(&nam, QStringLiteral("http://127.0.0.1:%1/").arg(port)));
        HostInfoViewModel vm(1h);

        // Stopped: status -1, the self step refused, no clients.
        vm.startRefresh();
        QTRY_COMPARE_WITH_TIMEOUT(vm.refreshesUnderWay(), 0, 20000);
        vm.stopRefresh();
        QCOMPARE(vm.status().get(), -1);
        QCOMPARE(vm.selfPeerID().get(), u"loading");
        QVERIFY(vm.clients().get().isEmpty());
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines[0].startsWith(
                     QLatin1String("Failed to get self: Exception: Failed to get self: ")),
            qPrintable(lines[0]));

        // Started: a status of 0 or more and the account as the access code.
        auto started = std::make_shared<ApiResponse>();
        const auto start = runToOutcome(startHost(&api, started));
        QTRY_VERIFY_WITH_TIMEOUT(start->done, 30000);
        QVERIFY2(!start->failure, qPrintable(start->failure.value_or(QString())));
        QCOMPARE(started->code, 2000);

        lines.clear();
        vm.startRefresh();
        QTRY_COMPARE_WITH_TIMEOUT(vm.refreshesUnderWay(), 0, 20000);
        QVERIFY2(lines.isEmpty(), qPrintable(lines.join('\n')));
        QVERIFY(vm.status().get() >= 0);
        QCOMPARE(vm.selfPeerID().get(), u"alice");
        QVERIFY(vm.isRefreshing());

        // Logout: confirmed, the refresh stops, the values stay.
        const auto stop = runToOutcome(vm.stopHost());
        QTRY_VERIFY_WITH_TIMEOUT(stop->done, 20000);
        QVERIFY2(!stop->failure, qPrintable(stop->failure.value_or(QString())));
        QVERIFY(!vm.isRefreshing());
        QCOMPARE(vm.selfPeerID().get(), u"alice");

        // The backend reports the host stopped on the next refresh.
        vm.startRefresh();
        QTRY_COMPARE_WITH_TIMEOUT(vm.refreshesUnderWay(), 0, 20000);
        vm.stopRefresh();
        QCOMPARE(vm.status().get(), -1);
        QCOMPARE(vm.selfPeerID().get(), u"alice");
    }
};

QTEST_GUILESS_MAIN(TestHostInfoBackend)
#include "tst_host_info_backend.moc"
