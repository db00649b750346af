// The real VantorelleBackend.exe is killed (SIGKILL) while the dashboard shows a started host
// with a connected client. The refresh goes on writing its three lines every period, the screen
// keeps the last values, and "Logout" ends in the error snack bar with the screen still usable.
#include "backend_rig.h"
#include "echo_target.h"
#include "task_runner.h"
#include "window_harness.h"

#include "api/host_api.h"
#include "api/transport_error.h"
#include "common/console.h"
#include "platform/runtime/service_registry.h"
#include "screens/host_info_view_model.h"
#include "screens/host_start_view_model.h"
#include "scripted_server.h"

#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include <csignal>

Q_IMPORT_QML_PLUGIN(VantorellePlugin)

using namespace std::chrono_literals;

namespace {
const QString kAccount = QStringLiteral("alice");
const QString kCode = QStringLiteral("pair-4410");
constexpr int kLong = 30000;
// The app's own period: the rounds below are the app's rounds.
constexpr std::chrono::milliseconds kPeriod = HostInfoViewModel::kRefreshPeriod;

const QStringList kPrefixes {QStringLiteral("Failed to get host status: "),
    QStringLiteral("Failed to get self: "), QStringLiteral("Failed to get client info: ")};

QCoro::Task<void> startHost(HostApi *api, std::shared_ptr<ApiResponse> into)
{
    QCoro::Task<ApiResponse> sending
        = api->startHost(HostStartRequest {kAccount, QStringLiteral("secret-pw"), kCode});
    *into = co_await sending;
}

// Complete refresh rounds among lines: a status, a self and a client-info line, in this order.
int completeRounds(const QStringList &lines)
{
    int rounds = 0;
    int next = 0;
    for (const QString &line : lines) {
        if (line.startsWith(kPrefixes[next])) {
            next = (next + 1) % 3;
            rounds += next == 0 ? 1 : 0;
        } else if (line.startsWith(kPrefixes[0])) {
            next = 1;
        }
    }
    return rounds;
}
} // namespace

class TestBackendKilled : public QObject
{
    Q_OBJECT

    QTemporaryDir m_config;
    QTemporaryDir m_data;
    QStringList m_lines;

    QStringList linesSince(qsizetype mark) const { return m_lines.mid(mark); }

private slots:
    void initTestCase()
    {
        // The start page a logout could lead to reads its preferences from here, not the user's.
        QVERIFY(m_config.isValid());
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_config.path()));
        QVERIFY(m_data.isValid());
        Console::setSink([this](const QString &line) { m_lines << line; });
    }

    void cleanup() { ServiceRegistry::instance().clear(); }

    void cleanupTestCase() { Console::setSink({}); }

    void dashboardOutlivesTheBackend()
    {
        // The backend on a port of its own, its tunnel leading to an echo service.
        EchoTarget target;
        const quint16 tunnelPort = ScriptedServer::unusedPort();
        QVERIFY(BackendRig::writeTunnelIni(m_data.path(), tunnelPort, target.serverPort()));
        const quint16 port = ScriptedServer::unusedPort();
        const QString base = QStringLiteral("https://127.0.0.1:%1/").arg(port);
        BackendRig::BackendProcess backend(m_data.path(), port);
        QVERIFY2(backend.startAndWait(), backend.output().constData());

        QNetworkAccessManager nam;
        auto &registry = ServiceRegistry::instance();
        HostApi &api = registry.registerService<HostApi>(makeHostApi(&nam, base));
        const HostStartViewModel &startVm
            = registry.registerService(std::make_unique<HostStartViewModel>());
        HostInfoViewModel &vm
            = registry.registerService(std::make_unique<HostInfoViewModel>(kPeriod));

        // The host started, one client with one open tunnel.
        auto started = std::make_shared<ApiResponse>();
        const auto start = runSettled(startHost(&api, started));
        QTRY_VERIFY_WITH_TIMEOUT(start->done, kLong);
        QVERIFY2(!start->failure, qPrintable(start->failure.value_or(QString())));
        QCOMPARE(started->code, 2000);
        const quint16 listenPort = ScriptedServer::unusedPort();
        BackendRig::ConnectTool tool(
            tunnelPort, kAccount, QStringLiteral("laptop"), kCode, listenPort);
        QVERIFY2(tool.ready(), tool.output().constData());
        QTcpSocket tunnel;
        tunnel.connectToHost(QHostAddress::LocalHost, listenPort);
        QTRY_COMPARE_WITH_TIMEOUT(tunnel.state(), QAbstractSocket::ConnectedState, kLong);
        tunnel.write("ping");
        QByteArray echoed;
        QTRY_COMPARE_WITH_TIMEOUT((echoed += tunnel.readAll()), QByteArray("ping"), kLong);

        WindowHarness screen;
        QVERIFY(screen.create());
        screen.open(WindowHarness::kHostInfoPage);
        QTRY_COMPARE(screen.currentPage(), u"hostInfoPage");
        QTRY_VERIFY(vm.isRefreshing());
        QCOMPARE(vm.refreshTimer()->interval(), 2000);
        const QString accessCode = QStringLiteral("Access Code: ") + kAccount;
        const QString status = QStringLiteral("Connection Status: 1");
        const QStringList rows {QStringLiteral("laptop=1")};
        QTRY_COMPARE_WITH_TIMEOUT(screen.text(QStringLiteral("accessCodeText")), accessCode, kLong);
        QTRY_COMPARE_WITH_TIMEOUT(screen.text(QStringLiteral("statusText")), status, kLong);
        QTRY_COMPARE_WITH_TIMEOUT(screen.clientRows(), rows, kLong);
        QVERIFY2(m_lines.isEmpty(), qPrintable(m_lines.join('\n')));

        // Killed without a chance to answer or to close anything in order.
        backend.signal(SIGKILL);
        QVERIFY(backend.waitForExit());
        QCOMPARE(backend.process().exitStatus(), QProcess::CrashExit);
        const qsizetype killed = m_lines.size();

        // Round after round, each step writes its line; the rounds after the first find the
        // port closed.
        QTRY_VERIFY_WITH_TIMEOUT(completeRounds(linesSince(killed)) >= 3, kLong);
        for (const QString &line : linesSince(killed)) {
            QVERIFY2(line.startsWith(kPrefixes[0]) || line.startsWith(kPrefixes[1])
                    || line.startsWith(kPrefixes[2]),
                qPrintable(line));
        }
        QString lastStatusLine;
        for (const QString &line : linesSince(killed)) {
            if (line.startsWith(kPrefixes[0]))
                lastStatusLine = line;
        }
        QVERIFY2(lastStatusLine.startsWith(
                     kPrefixes[0] + QStringLiteral("TransportError [connection error]: ")),
            qPrintable(lastStatusLine));

        // The screen keeps what it showed last.
        QCOMPARE(screen.currentPage(), u"hostInfoPage");
        QCOMPARE(screen.text(QStringLiteral("accessCodeText")), accessCode);
        QCOMPARE(screen.text(QStringLiteral("statusText")), status);
        QCOMPARE(screen.clientRows(), rows);
        QVERIFY(vm.isRefreshing());

        // Logout: the progress dialog opens and closes, the error is shown, the confirmation
        // stays open above a dashboard that goes on refreshing.
        QVERIFY(screen.click(QStringLiteral("logoutButton")));
        QTRY_VERIFY(screen.isOpen(QStringLiteral("logoutConfirmationDialog")));
        QObject *waiting = screen.find(QStringLiteral("waitingDialog"));
        QVERIFY(waiting);
        QSignalSpy waitingShown(waiting, SIGNAL(visibleChanged()));
        const qsizetype loggingOut = m_lines.size();
        QVERIFY(screen.click(QStringLiteral("logoutConfirmButton")));
        QTRY_VERIFY_WITH_TIMEOUT(!screen.snackBarText().isEmpty(), kLong);
        const QString shown = screen.snackBarText();
        QTRY_VERIFY(!screen.isOpen(QStringLiteral("waitingDialog")));
        QVERIFY2(waitingShown.size() >= 2, qPrintable(QString::number(waitingShown.size())));
        QVERIFY(screen.isOpen(QStringLiteral("logoutConfirmationDialog")));
        QCOMPARE(screen.currentPage(), u"hostInfoPage");
        QVERIFY(vm.isRefreshing());

        // The text is the one a stop request fails with now.
        const auto direct = makeHostApi(&nam, base);
        const auto stop = runSettled(direct->stopHost());
        QTRY_VERIFY_WITH_TIMEOUT(stop->done, kLong);
        QVERIFY(stop->failure);
        QVERIFY2(stop->failure->startsWith(QStringLiteral("TransportError [connection error]: ")),
            qPrintable(*stop->failure));
        QCOMPARE(shown, QStringLiteral("Error: ") + *stop->failure);

        QTRY_VERIFY_WITH_TIMEOUT(completeRounds(linesSince(loggingOut)) >= 2, kLong);
        QCOMPARE(screen.text(QStringLiteral("accessCodeText")), accessCode);
        QCOMPARE(screen.text(QStringLiteral("statusText")), status);
        QCOMPARE(screen.clientRows(), rows);

        // Still usable: cancel, then, once the snack bar over the buttons has gone, open the
        // confirmation again and try once more.
        QVERIFY(screen.click(QStringLiteral("logoutCancelButton")));
        QTRY_VERIFY(!screen.isOpen(QStringLiteral("logoutConfirmationDialog")));
        QTRY_VERIFY_WITH_TIMEOUT(screen.snackBarText().isEmpty(), kLong);
        QVERIFY(screen.click(QStringLiteral("logoutButton")));
        QTRY_VERIFY(screen.isOpen(QStringLiteral("logoutConfirmationDialog")));
        QVERIFY(screen.click(QStringLiteral("logoutConfirmButton")));
        QTRY_COMPARE_WITH_TIMEOUT(screen.snackBarText(), shown, kLong);
        QTRY_VERIFY(!screen.isOpen(QStringLiteral("waitingDialog")));
        QVERIFY(screen.isOpen(QStringLiteral("logoutConfirmationDialog")));

        vm.stopRefresh();
        QTRY_COMPARE_WITH_TIMEOUT(vm.refreshesUnderWay(), 0, kLong);
        QTRY_VERIFY(startVm.hasLoadedSavedUser());
    }
};

QTEST_MAIN(TestBackendKilled)
#include "tst_fault_backend_killed.moc"
