// A backend that accepts connections and never answers. The client's transfer time-out (short
// here, through makeHostApi()) ends every request; the event loop keeps running while
// the screens wait, and their progress dialogs close with the error.
#include "user_store_fixture.h"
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
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

// Runs the real screens and view models against an in-process ScriptedServer whose paths can be
// switched, one by one, between replying and staying silent. init() makes a new server, network
// manager and console sink; a test then sets the behaviour of the paths, calls registerServices()
// with a refresh period, and either opens a page in a WindowHarness or drives the
// HostInfoViewModel directly. Results are read from three places: the text on screen, the request
// counts of the server, and the console lines gathered in m_lines. The view models live in the
// global ServiceRegistry, so cleanup() has to let their work finish before it takes apart what
// they use.
Q_IMPORT_QML_PLUGIN(VantorellePlugin)

using namespace std::chrono_literals;
using Behaviour = ScriptedServer::Behaviour;

namespace {
// A ceiling for the polling macros, in milliseconds, not a delay: they return as soon as their
// condition holds. It has to stay well above kTimeout, since a refresh can wait through three
// time-outs in a row.
constexpr int kLong = 60000;
// Long enough that a frozen loop would show, short enough for a test.
constexpr std::chrono::milliseconds kTimeout {2000};

const QByteArray kStatusPath = "/host/status";
const QByteArray kSelfPath = "/host/self";
const QByteArray kClientInfoPath = "/host/clientInfo";
const QByteArray kStartPath = "/host/start";
const QByteArray kStopPath = "/host/stop";

// The refresh writes these lines in this order, one for each step that fails, so a client-info
// line marks the end of a failed round.
const QString kStatusPrefix = QStringLiteral("Failed to get host status: ");
const QString kSelfPrefix = QStringLiteral("Failed to get self: ");
const QString kClientInfoPrefix = QStringLiteral("Failed to get client info: ");

// Builds the expected text through TransportError itself, so the comparison follows any change of
// its wording. The limit has to be the one given to makeHostApi(), because the message is made
// from it.
QString timedOut(std::chrono::milliseconds limit)
{
    return TransportError(
        TransportError::Kind::ReceiveTimeout, TransportError::receiveTimeoutMessage(limit))
        .toString();
}

// Matches the prefix alone, because the rest of a line carries the error text, which can differ
// from one request to the next.
int countStartingWith(const QStringList &lines, const QString &prefix)
{
    int n = 0;
    for (const QString &line : lines)
        n += line.startsWith(prefix) ? 1 : 0;
    return n;
}
} // namespace

// Qt Test runs initTestCase() once, and init() and cleanup() around each test, so the tests share
// nothing but the preferences directory and can run in any order.
class TestBackendSilent : public QObject
{
    Q_OBJECT

    QTemporaryDir m_config;
    // Handed to makeHostApi() as a raw pointer, so it has to outlive the registered HostApi.
    std::unique_ptr<QNetworkAccessManager> m_nam;
    std::unique_ptr<ScriptedServer> m_server;
    std::unique_ptr<WindowHarness> m_screen;
    // Borrowed from the registry, which owns both view models. Null means that the current test
    // has not registered them, and cleanup() relies on that.
    HostStartViewModel *m_startVm = nullptr;
    HostInfoViewModel *m_infoVm = nullptr;
    // Filled by the console sink from init() to cleanup(). In the dashboard tests an empty list
    // shows that no refresh step has failed so far.
    QStringList m_lines;

    // Needs m_nam and m_server from init(). The period sets how many refreshes fall into one
    // time-out: at 100 ms about twenty begin within the 2000 ms of kTimeout.
    void registerServices(std::chrono::milliseconds period)
    {
        auto &registry = ServiceRegistry::instance();
        registry.registerService<HostApi>(makeHostApi(m_nam.get(), m_server->baseUrl(), kTimeout));
        m_startVm = &registry.registerService(std::make_unique<HostStartViewModel>());
        m_infoVm = &registry.registerService(std::make_unique<HostInfoViewModel>(period));
    }

    // The tests compare against these values: status 2 appears as "Connection Status: 2", the self
    // ID as "Access Code: peer-self", and the client as "laptop=2". Change them together.
    void serveDashboard()
    {
        m_server->setJson(kStatusPath, R"({"code":2000,"message":"ok","data":{"status":2}})");
        m_server->setJson(
            kSelfPath, R"({"code":2000,"message":"ok","data":{"selfPeerID":"peer-self"}})");
        m_server->setJson(
            kClientInfoPath, R"({"code":2000,"message":"ok","data":{"clients":{"laptop":2}}})");
    }

private slots:
    void initTestCase() { UserStore::isolatePreferences(m_config); }

    void init()
    {
        m_nam = std::make_unique<QNetworkAccessManager>();
        m_server = std::make_unique<ScriptedServer>();
        QVERIFY(m_server->isListening());
        m_lines.clear();
        // The sink captures this, so cleanup() replaces it with an empty one before the object can
        // go away.
        Console::setSink([this](const QString &line) { m_lines << line; });
    }

    // Also runs after a test that failed halfway, so the view models may be missing here. The
    // order matters: work first, then the window, the services, and last the server and network
    // manager they talk through.
    void cleanup()
    {
        if (m_infoVm) {
            // Stopping keeps new refreshes from beginning; those under way still have requests out
            // and are waited for while the server and network manager exist.
            m_infoVm->stopRefresh();
            QTRY_COMPARE_WITH_TIMEOUT(m_infoVm->refreshesUnderWay(), 0, kLong);
        }
        if (m_startVm)
            QTRY_VERIFY(m_startVm->hasLoadedSavedUser());
        m_screen.reset();
        ServiceRegistry::instance().clear();
        // Without this, the next cleanup() would follow stale pointers if its test ended before
        // registering services.
        m_startVm = nullptr;
        m_infoVm = nullptr;
        QVERIFY(CredentialStorage::waitForPendingJobs(QDeadlineTimer(20000)));
        m_server.reset();
        m_nam.reset();
        Console::setSink({});
    }

    // "Start" against the silent backend: "Starting..." stays while the loop runs on, then
    // closes with the time-out; the page stays and can start once the backend answers.
    void startEndsWithTheTimeOut()
    {
        m_server->setBehaviour(kStartPath, Behaviour::NeverAnswer);
        serveDashboard();
        registerServices(HostInfoViewModel::kRefreshPeriod);
        QSignalSpy loaded(m_startVm, &HostStartViewModel::savedUserLoaded);
        // The load may have finished before the spy existed, so the flag is asked first; wait()
        // alone would then miss the signal and run into its limit.
        QVERIFY(m_startVm->hasLoadedSavedUser() || loaded.wait(20000));
        m_screen = std::make_unique<WindowHarness>();
        QVERIFY(m_screen->create());
        m_screen->open(WindowHarness::kHostStartView);
        QTRY_COMPARE(m_screen->currentPage(), u"hostStartView");
        QVERIFY(m_screen->type(QStringLiteral("accountField"), QStringLiteral("kim")));
        QVERIFY(m_screen->type(QStringLiteral("passwordField"), QStringLiteral("pw1")));
        QVERIFY(m_screen->type(QStringLiteral("pairingCodeField"), QStringLiteral("code9")));

        QObject *dialog = m_screen->find(QStringLiteral("startingDialog"));
        QVERIFY(dialog);
        // Created before the click so that it sees the opening as well as the closing. The dialog
        // comes from QML as a plain QObject, hence the signal given by name.
        QSignalSpy dialogShown(dialog, SIGNAL(visibleChanged()));
        const LoopWatch watch(*m_screen, dialog);
        QVERIFY(m_screen->click(QStringLiteral("startButton")));
        QTRY_VERIFY(m_screen->isOpen(QStringLiteral("startingDialog")));
        QTRY_COMPARE(m_server->requestCount(kStartPath), 1);

        QTRY_VERIFY_WITH_TIMEOUT(!m_screen->snackBarText().isEmpty(), kLong);
        QCOMPARE(m_screen->snackBarText(), QStringLiteral("Error: ") + timedOut(kTimeout));
        // Checked without polling: the dialog has to be closed already by the time the error text
        // is there.
        QVERIFY(!m_screen->isOpen(QStringLiteral("startingDialog")));
        // One change for opening and one for closing. A dialog that flickered open a second time
        // would give four.
        QCOMPARE(dialogShown.size(), 2);
        // While it waited, timers fired and the spinner went on rendering.
        QVERIFY2(watch.ticksWhileOpen() >= 3, qPrintable(QString::number(watch.ticksWhileOpen())));
        QVERIFY2(
            watch.framesWhileOpen() >= 2, qPrintable(QString::number(watch.framesWhileOpen())));

        QCOMPARE(m_screen->currentPage(), u"hostStartView");
        QCOMPARE(m_screen->text(QStringLiteral("accountField")), u"kim");
        QCOMPARE(m_screen->text(QStringLiteral("passwordField")), u"pw1");
        QCOMPARE(m_screen->text(QStringLiteral("pairingCodeField")), u"code9");
        // Still one request after the time-out, so the client did not repeat the start by itself.
        QCOMPARE(m_server->requestCount(kStartPath), 1);
        QCOMPARE(m_server->lastRequest(kStartPath).body,
            QByteArray(R"({"peerID":"kim","password":"pw1","authorization":"code9"})"));

        // The backend answers again: the same page starts the host.
        m_server->setJson(kStartPath, R"({"code":2000,"message":"started","data":{}})");
        m_server->setBehaviour(kStartPath, Behaviour::Reply);
        QVERIFY(m_screen->click(QStringLiteral("startButton")));
        QTRY_COMPARE_WITH_TIMEOUT(m_screen->currentPage(), u"hostInfoPage", kLong);
        QTRY_COMPARE_WITH_TIMEOUT(
            m_screen->text(QStringLiteral("accessCodeText")), u"Access Code: peer-self", kLong);
    }

    // "Logout" against a backend that stopped answering the stop: "Waiting..." stays while the
    // dashboard goes on refreshing, then closes with the time-out; the confirmation stays.
    void logoutEndsWithTheTimeOut()
    {
        serveDashboard();
        m_server->setBehaviour(kStopPath, Behaviour::NeverAnswer);
        // A short period, so that many refreshes fit into the 2000 ms the stop request waits.
        registerServices(100ms);
        m_screen = std::make_unique<WindowHarness>();
        QVERIFY(m_screen->create());
        m_screen->open(WindowHarness::kHostInfoPage);
        QTRY_COMPARE(m_screen->currentPage(), u"hostInfoPage");
        QTRY_COMPARE_WITH_TIMEOUT(
            m_screen->text(QStringLiteral("accessCodeText")), u"Access Code: peer-self", kLong);
        QTRY_COMPARE(m_screen->clientRows(), QStringList {QStringLiteral("laptop=2")});

        QVERIFY(m_screen->click(QStringLiteral("logoutButton")));
        QTRY_VERIFY(m_screen->isOpen(QStringLiteral("logoutConfirmationDialog")));
        QObject *waiting = m_screen->find(QStringLiteral("waitingDialog"));
        QVERIFY(waiting);
        QSignalSpy waitingShown(waiting, SIGNAL(visibleChanged()));
        const LoopWatch watch(*m_screen, waiting);
        QVERIFY(m_screen->click(QStringLiteral("logoutConfirmButton")));
        QTRY_VERIFY(m_screen->isOpen(QStringLiteral("waitingDialog")));
        // Taken once the dialog is open, so that the difference below counts only refreshes made
        // during the wait: 5 requests here and 20 at the error would give 15.
        const int statusAtOpen = m_server->requestCount(kStatusPath);
        QTRY_COMPARE(m_server->requestCount(kStopPath), 1);

        QTRY_VERIFY_WITH_TIMEOUT(!m_screen->snackBarText().isEmpty(), kLong);
        const int refreshesWhileWaiting = m_server->requestCount(kStatusPath) - statusAtOpen;
        QCOMPARE(m_screen->snackBarText(), QStringLiteral("Error: ") + timedOut(kTimeout));
        QVERIFY(!m_screen->isOpen(QStringLiteral("waitingDialog")));
        QCOMPARE(waitingShown.size(), 2);
        QVERIFY2(watch.ticksWhileOpen() >= 3, qPrintable(QString::number(watch.ticksWhileOpen())));
        QVERIFY2(
            watch.framesWhileOpen() >= 2, qPrintable(QString::number(watch.framesWhileOpen())));
        QVERIFY2(refreshesWhileWaiting >= 2, qPrintable(QString::number(refreshesWhileWaiting)));

        QVERIFY(m_screen->isOpen(QStringLiteral("logoutConfirmationDialog")));
        QCOMPARE(m_screen->currentPage(), u"hostInfoPage");
        QVERIFY(m_infoVm->isRefreshing());
        // The refresh steps were all answered, and the failed stop shows in the snack bar without
        // writing a console line.
        QVERIFY2(m_lines.isEmpty(), qPrintable(m_lines.join('\n')));
        QVERIFY(m_screen->click(QStringLiteral("logoutCancelButton")));
        QTRY_VERIFY(!m_screen->isOpen(QStringLiteral("logoutConfirmationDialog")));
    }

    // The whole backend goes silent under the dashboard: the refreshes pile up until they fill
    // every connection the client opens to it, and a logout then waits behind them. It still
    // ends with the time-out; the screen keeps its values.
    void logoutBehindSilentRefreshes()
    {
        // The backend answers at first, so that the dashboard has values to keep once it falls
        // silent.
        serveDashboard();
        registerServices(100ms);
        m_screen = std::make_unique<WindowHarness>();
        QVERIFY(m_screen->create());
        m_screen->open(WindowHarness::kHostInfoPage);
        QTRY_COMPARE(m_screen->currentPage(), u"hostInfoPage");
        QTRY_COMPARE_WITH_TIMEOUT(
            m_screen->text(QStringLiteral("accessCodeText")), u"Access Code: peer-self", kLong);
        QTRY_COMPARE(m_screen->clientRows(), QStringList {QStringLiteral("laptop=2")});

        for (const QByteArray &path : {kStatusPath, kSelfPath, kClientInfoPath, kStopPath})
            m_server->setBehaviour(path, Behaviour::NeverAnswer);
        // Qt opens at most six connections to one server.
        QTRY_VERIFY_WITH_TIMEOUT(m_server->openConnectionCount() >= 6, kLong);
        // A refresh sends its steps one after another, so more than six of them cannot each hold
        // one of the six connections. At least one request is then queued, and the stop request
        // joins the queue.
        QTRY_VERIFY_WITH_TIMEOUT(m_infoVm->refreshesUnderWay() > 6, kLong);

        QVERIFY(m_screen->click(QStringLiteral("logoutButton")));
        QTRY_VERIFY(m_screen->isOpen(QStringLiteral("logoutConfirmationDialog")));
        QObject *waiting = m_screen->find(QStringLiteral("waitingDialog"));
        QVERIFY(waiting);
        const LoopWatch watch(*m_screen, waiting);
        QVERIFY(m_screen->click(QStringLiteral("logoutConfirmButton")));
        QTRY_VERIFY(m_screen->isOpen(QStringLiteral("waitingDialog")));

        QTRY_VERIFY_WITH_TIMEOUT(!m_screen->snackBarText().isEmpty(), kLong);
        // Timed out on a connection, or still waiting for one.
        const QString shown = m_screen->snackBarText();
        QVERIFY2(shown == QStringLiteral("Error: ") + timedOut(kTimeout)
                || shown
                    == QStringLiteral("Error: ")
                        + TransportError(TransportError::Kind::ConnectionTimeout,
                            TransportError::connectionTimeoutMessage(kTimeout))
                              .toString(),
            qPrintable(shown));
        QTRY_VERIFY(!m_screen->isOpen(QStringLiteral("waitingDialog")));
        QVERIFY2(watch.ticksWhileOpen() >= 3, qPrintable(QString::number(watch.ticksWhileOpen())));
        QVERIFY2(
            watch.framesWhileOpen() >= 2, qPrintable(QString::number(watch.framesWhileOpen())));
        QVERIFY(m_screen->isOpen(QStringLiteral("logoutConfirmationDialog")));
        QCOMPARE(m_screen->currentPage(), u"hostInfoPage");
        QCOMPARE(m_screen->text(QStringLiteral("accessCodeText")), u"Access Code: peer-self");
        QCOMPARE(m_screen->text(QStringLiteral("statusText")), u"Connection Status: 2");
        QCOMPARE(m_screen->clientRows(), QStringList {QStringLiteral("laptop=2")});
        QVERIFY(m_infoVm->isRefreshing());
    }

    // Every refresh step against the silent backend ends by the time-out, writes its line, and
    // lets the next step run; once the refresh stops, nothing stays under way or connected.
    void everyRefreshRequestEnds()
    {
        for (const QByteArray &path : {kStatusPath, kSelfPath, kClientInfoPath})
            m_server->setBehaviour(path, Behaviour::NeverAnswer);
        registerServices(250ms);
        m_infoVm->startRefresh();
        // Client info is the last step, so two of these lines mean that two refreshes got past
        // both earlier time-outs.
        QTRY_VERIFY_WITH_TIMEOUT(countStartingWith(m_lines, kClientInfoPrefix) >= 2, kLong);
        m_infoVm->stopRefresh();
        // The counts below hold only when no refresh is halfway: one still waiting on its second
        // step would have written a status line but no self or client-info line.
        QTRY_COMPARE_WITH_TIMEOUT(m_infoVm->refreshesUnderWay(), 0, kLong);
        QTRY_COMPARE_WITH_TIMEOUT(m_server->openConnectionCount(), 0, kLong);

        // Each refresh that began wrote all three of its lines.
        const int rounds = countStartingWith(m_lines, kStatusPrefix);
        QCOMPARE(countStartingWith(m_lines, kSelfPrefix), rounds);
        QCOMPARE(countStartingWith(m_lines, kClientInfoPrefix), rounds);
        // With 10 rounds this expects 30 lines; any line with another prefix would break the total
        // even if the three counts agree.
        QCOMPARE(m_lines.size(), rounds * 3);
        for (const QString &line : std::as_const(m_lines)) {
            // Both kinds can occur, because refreshes overlap at this period and a later request
            // may time out while still waiting for a connection.
            QVERIFY2(line.contains(QStringLiteral("TransportError [receive timeout]: "))
                    || line.contains(QStringLiteral("TransportError [connection timeout]: ")),
                qPrintable(line));
        }
        // No reply ever arrived, so the view model still holds the values it started with.
        QCOMPARE(m_infoVm->selfPeerID(), u"loading");
        QCOMPARE(m_infoVm->status(), -1);

        // Answering again, the next refresh brings the values.
        serveDashboard();
        for (const QByteArray &path : {kStatusPath, kSelfPath, kClientInfoPath})
            m_server->setBehaviour(path, Behaviour::Reply);
        // Drops the time-out lines, so that the final check covers only the refresh that follows.
        m_lines.clear();
        m_infoVm->startRefresh();
        QTRY_COMPARE_WITH_TIMEOUT(m_infoVm->selfPeerID(), u"peer-self", kLong);
        QTRY_COMPARE_WITH_TIMEOUT(m_infoVm->status(), 2, kLong);
        QVERIFY2(m_lines.isEmpty(), qPrintable(m_lines.join('\n')));
    }
};

QTEST_MAIN(TestBackendSilent)
#include "tst_fault_backend_silent.moc"
