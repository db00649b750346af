/*
 * Puts the app's first page into a real window and checks, for many answers to the host status
 * request, which page follows, what is written to the console and in which order. Console lines
 * and navigations are appended to one event list, each with the page shown and the frame count at
 * that moment, so order and timing can be read back later. A page test registers a HostApi first
 * (loopback server, scripted outcome or backend address), then calls showIntroPage(), then waits
 * for the expected page. Tests that need the real backend are skipped when it is not built.
 * Window, process and registry outlive the test functions and are taken down in cleanup().
 */
#include "backend_standin.h"
#include "scripted_server.h"
#include "task_runner.h"
#include "window_harness.h"

#include "api/control_access.h"
#include "api/host_api.h"
#include "api/transport_error.h"
#include "common/console.h"
#include "material/theme.h"
#include "platform/runtime/service_registry.h"
#include "process/tunnel_process.h"
#include "screens/host_info_view_model.h"
#include "screens/host_start_view_model.h"
#include "screens/intro_controller.h"

#include <QCoroTimer>
#include <QFontDatabase>
#include <QFontInfo>
#include <QNetworkAccessManager>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

// A statically linked QML plugin needs this explicit reference; without it the engine may not find
// the module's types.
Q_IMPORT_QML_PLUGIN(VantorellePlugin)

namespace {

// Outcomes the loopback client never produces (timeouts, cancellation, certificates).
class ScriptedOutcomeHostApi : public HostApi
{
public:
    // The function is called anew for each status request and may either return a response or
    // throw.
    explicit ScriptedOutcomeHostApi(std::function<StatusResponse()> outcome)
        : m_outcome(std::move(outcome))
    { }
    // Like a real reply, the outcome arrives on a later turn of the event loop.
    QCoro::Task<StatusResponse> getHostStatus() override
    {
        QCoro::Task<> pause = QCoro::sleepFor(std::chrono::milliseconds(1));
        co_await pause;
        // An exception from m_outcome is kept in the task and rethrown where the task is awaited,
        // so the caller sees it as a failed request.
        co_return m_outcome();
    }
    // These four are plain functions, not coroutines: they throw at the call itself, before any
    // task exists.
    QCoro::Task<ApiResponse> startHost(HostStartRequest) override { throw AppException("unused"); }
    QCoro::Task<ApiResponse> stopHost() override { throw AppException("unused"); }
    QCoro::Task<ClientInfoResponse> getClientInfo() override { throw AppException("unused"); }
    QCoro::Task<SelfGetResponse> getHostSelf() override { throw AppException("unused"); }

private:
    std::function<StatusResponse()> m_outcome;
};

QByteArray json(int status, const QByteArray &body)
{
    // The reason phrase is derived from the status, which is why the HTTP 500 row can expect
    // "Internal Server Error".
    return ScriptedServer::httpResponse(
        status, ScriptedServer::reasonFor(status), "application/json", body);
}

// The status reply of whatever listens on the api's address; nullopt while nothing answers.
std::optional<StatusResponse> statusOf(HostApi &api)
{
    // Each call sends a new request and runs it to its end, so polling this with a QTRY macro
    // keeps asking until something answers.
    return runTask(api.getHostStatus()).value;
}

// A status of 3 gives 3, but a missing reply, missing data and a missing status all give -1, the
// same as a reported -1. Check that a reply exists before reading -1 as "no host runs".
qint64 statusNumber(const std::optional<StatusResponse> &reply)
{
    return reply && reply->data ? reply->data->status.value_or(-1) : -1;
}

// Compared with the objectName of the navigator's current item, so they must match the names set
// in the pages.
const QString kIntro = QStringLiteral("introPage");
const QString kHostInfo = QStringLiteral("hostInfoPage");
const QString kHostStart = QStringLiteral("hostStartView");

} // namespace

// Lets the enum travel through the QVariant that test data columns and QFETCH use.
Q_DECLARE_METATYPE(TransportError::Kind)

class TestIntroPage : public QObject
{
    Q_OBJECT

    struct Event
    {
        QString what; // a console line, or "-> <objectName>" for a navigation
        QString pageThen; // the page shown when it happened
        // The value of m_frames at the event; a higher number in a later event means that a frame
        // was swapped in between.
        int framesThen = 0;
    };

    std::unique_ptr<WindowHarness> m_screen;
    // The harness owns the window and the navigator. These pointers turn null when it destroys
    // them, so a console line that arrives late can still ask for the current page.
    QPointer<QQuickWindow> m_window;
    QPointer<QQuickItem> m_navigator;
    // Stays 0 as long as the window is hidden, because nothing is drawn then.
    int m_frames = 0;
    // Filled by the console sink and by recordNavigation(), in the order in which things happen.
    QList<Event> m_events;
    std::unique_ptr<StandIn::Folder> m_appDir;

    QString currentPage() const
    {
        // Null before showIntroPage() and after the window is gone; events recorded then carry an
        // empty page name.
        if (!m_navigator)
            return {};
        auto *item = m_navigator->property("currentItem").value<QQuickItem *>();
        return item ? item->objectName() : QString();
    }

    // The lines written up to the first navigation; the next page's own work may write more.
    QStringList lines() const
    {
        // With the events "Server error: ...", "-> hostStartView", "more", the result holds only
        // the first. Before any navigation it holds everything written so far, so it can be polled
        // while the first page still shows.
        QStringList result;
        for (const Event &e : m_events) {
            if (e.what.startsWith(QLatin1String("-> ")))
                break;
            result.append(e.what);
        }
        return result;
    }

    // The first navigation, or null while there is none. The pointer leads into m_events and is
    // valid only until the next event is appended, so don't hold it across a wait.
    const Event *navigation() const
    {
        for (const Event &e : m_events) {
            if (e.what.startsWith(QLatin1String("-> ")))
                return &e;
        }
        return nullptr;
    }

    // The app's first page in a navigator, as the shell holds it, with the view models that the
    // next pages use; HostApi must be registered already.
    void showIntroPage(bool visible = true)
    {
        auto &registry = ServiceRegistry::instance();
        registry.registerService(std::make_unique<HostStartViewModel>());
        registry.registerService(
            std::make_unique<HostInfoViewModel>(HostInfoViewModel::kRefreshPeriod));
        m_screen = std::make_unique<WindowHarness>();
        QVERIFY(m_screen->build(WindowHarness::kIntroPage));
        m_window = m_screen->window();
        m_navigator = qobject_cast<QQuickItem *>(m_screen->navigator());
        QVERIFY(m_navigator);
        // Connected before the window is shown, so that the first frame is counted too.
        connect(m_window, &QQuickWindow::frameSwapped, this, [this] { ++m_frames; });
        // The navigator is known here only as a QQuickItem, which declares no such signal, so the
        // connection goes by name. That is why recordNavigation() must remain a slot without
        // parameters. Connecting after build() keeps the first page itself from being recorded as
        // a navigation.
        connect(m_navigator, SIGNAL(currentItemChanged()), this, SLOT(recordNavigation()));
        if (visible)
            QVERIFY(m_screen->show());
    }

    void registerLoopbackApi(const QString &baseUrl)
    {
        auto &registry = ServiceRegistry::instance();
        // The api works with a pointer to this manager, so the registry takes the manager too and
        // keeps it beyond the end of the test function.
        auto &nam = registry.registerService(std::make_unique<QNetworkAccessManager>());
        registry.registerService<HostApi>(makeHostApi(&nam, baseUrl));
    }

    // Waits for the page, then checks the console. An empty line means that nothing at all may
    // have been written before the navigation; linePrefix is for messages whose ending is not
    // fixed by the test.
    void expectRouting(const QString &page, const QString &line, bool linePrefix)
    {
        QTRY_COMPARE_WITH_TIMEOUT(currentPage(), page, 20000);
        // A depth of 1 shows that the first page was replaced, not covered, so there is no way
        // back to it.
        QCOMPARE(m_navigator->property("depth").toInt(), 1);
        const QStringList written = lines();
        if (line.isEmpty()) {
            QCOMPARE(written, QStringList());
            return;
        }
        QCOMPARE(written.size(), 1);
        if (linePrefix)
            QVERIFY2(written[0].startsWith(line), qPrintable(written[0]));
        else
            QCOMPARE(written[0], line);
    }

    // A failure's line is written while this page still shows; the host start screen follows
    // only once a frame has been drawn since.
    void expectDeferredNavigation()
    {
        // Needs a routing that wrote a line: the first event is taken to be that line. Without
        // one, the first event would be the navigation itself and the frame comparison could not
        // hold.
        const Event *nav = navigation();
        QVERIFY(nav);
        QCOMPARE(m_events.constFirst().pageThen, kIntro);
        // Strictly greater: a line at frame 2 and a navigation at frame 3 pass, both at frame 2
        // fail.
        QVERIFY2(nav->framesThen > m_events.constFirst().framesThen,
            qPrintable(QStringLiteral("navigation at frame %1, line at frame %2")
                           .arg(nav->framesThen)
                           .arg(m_events.constFirst().framesThen)));
    }

public slots:
    // Not a test: the navigator's currentItemChanged lands here.
    void recordNavigation()
    {
        // The navigator has already switched when this runs, so for a navigation pageThen is the
        // new page, not the one left.
        m_events.append(Event {QStringLiteral("-> ") + currentPage(), currentPage(), m_frames});
    }

private slots:
    void init()
    {
        // One test object serves all tests and data rows, so what the previous one recorded has to
        // go first.
        m_events.clear();
        m_frames = 0;
        Console::setSink([this](const QString &line) {
            m_events.append(Event {line, currentPage(), m_frames});
        });
        // The page's backend start launches a stand-in that only sleeps.
        m_appDir = std::make_unique<StandIn::Folder>();
        QVERIFY(m_appDir->isValid());
        // Tests that want the real backend point this elsewhere afterwards, before anything is
        // launched.
        TunnelProcess::setSearchDirForTesting(m_appDir->path());
    }

    void cleanup()
    {
        // The order matters. The window goes first, since its pages use services from the
        // registry; the backend is stopped before the folder it was launched from is removed; the
        // sink is taken away because it writes into this object.
        m_screen.reset();
        TunnelProcess::stopBackendProcess();
        TunnelProcess::setSearchDirForTesting(std::nullopt);
        ServiceRegistry::instance().clear();
        Console::setSink({});
        m_appDir.reset();
    }

    void pageLayout()
    {
        ScriptedServer server; // holds the page: the probe is never answered
        server.setBehaviour("/host/status", ScriptedServer::Behaviour::NeverAnswer);
        registerLoopbackApi(server.baseUrl());
        showIntroPage();
        // Once the request has arrived, the page has done its first steps and stays as it is, so
        // it can be measured at leisure.
        QTRY_COMPARE_WITH_TIMEOUT(server.requestCount("/host/status"), 1, 20000);
        auto *page = m_navigator->property("currentItem").value<QQuickItem *>();
        QVERIFY(page);
        QCOMPARE(page->objectName(), kIntro);
        QQuickItem *label = nullptr;
        // The label is found by its text, so a change of wording shows up as a missing label.
        for (QQuickItem *item : page->findChildren<QQuickItem *>()) {
            if (item->property("text").toString() == QLatin1String("Starting..."))
                label = item;
        }
        QVERIFY(label);
        const QFont font = label->property("font").value<QFont>();
        QCOMPARE(font.pixelSize(), 18);
        QCOMPARE(font.weight(), QFont::Bold);
        QCOMPARE(label->property("color").value<QColor>(), QColor(0xFF424242));
        // The theme's face, as every other text, not the fallback sans a plain Text gets.
        QCOMPARE(font.family(), Theme::instance().fontFamily());
        if (QFontDatabase::hasFamily(QStringLiteral("Roboto"))) {
            // QFont only says what was asked for; QFontInfo says which face was really picked.
            // That can be checked only where Roboto is installed.
            const QFontInfo face(font);
            QCOMPARE(face.family(), QStringLiteral("Roboto"));
            QCOMPARE(face.weight(), 700);
        }
        auto *spinner = page->findChild<QQuickItem *>(QStringLiteral("introSpinner"));
        QVERIFY(spinner);
        QVERIFY(spinner->isVisible());
        QVERIFY(spinner->property("running").toBool());
        QCOMPARE(spinner->property("strokeWidth").toReal(), 4.0);
        // Both rectangles are brought into the page's coordinates, else they could not be
        // compared: a spinner ending at 300 needs a label starting at 320.
        const QRectF s = spinner->mapRectToItem(page, spinner->boundingRect());
        const QRectF t = label->mapRectToItem(page, label->boundingRect());
        QCOMPARE(t.top() - s.bottom(), 20.0);
        // Centred, give or take the half pixel that positions are rounded to.
        QVERIFY(qAbs(s.center().x() - page->width() / 2) <= 0.5);
        QVERIFY(qAbs(t.center().x() - page->width() / 2) <= 0.5);
        // Spinner and label are centred as one block: on a page 600 high, a top of 270 and a
        // bottom of 330 have their middle at 300.
        QVERIFY(qAbs((s.top() + t.bottom()) / 2 - page->height() / 2) <= 0.5);
        auto *background = page->property("background").value<QQuickItem *>();
        QVERIFY(background);
        QCOMPARE(background->property("color").value<QColor>(), QColor(Qt::white));
    }

    void routingOverLoopback_data()
    {
        // The rule behind the rows: only code 2000 together with a status of 0 or more leads to
        // the host info page. Everything else leads to the host start view, silently if the reply
        // could be decoded, with a console line if not.
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("page");
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("linePrefix");

        const QString none;
        QTest::newRow("2000, status 0")
            << json(200, R"({"code":2000,"message":"ok","data":{"status":0}})") << kHostInfo << none
            << false;
        // Not only 0 counts as running; this row keeps the check from shrinking to a comparison
        // with 0.
        QTest::newRow("2000, status 3")
            << json(200, R"({"code":2000,"message":"ok","data":{"status":3}})") << kHostInfo << none
            << false;
        QTest::newRow("2000, no data")
            << json(200, R"({"code":2000,"message":"ok"})") << kHostStart << none << false;
        QTest::newRow("2000, data null") << json(200, R"({"code":2000,"message":"ok","data":null})")
                                         << kHostStart << none << false;
        QTest::newRow("2000, no status") << json(200, R"({"code":2000,"message":"ok","data":{}})")
                                         << kHostStart << none << false;
        QTest::newRow("2000, status null")
            << json(200, R"({"code":2000,"message":"ok","data":{"status":null}})") << kHostStart
            << none << false;
        QTest::newRow("2000, status -1")
            << json(200, R"({"code":2000,"message":"ok","data":{"status":-1}})") << kHostStart
            << none << false;
        // The status alone would pass here, so this row shows that the code is checked as well.
        QTest::newRow("other code, status 0")
            << json(200, R"({"code":4001,"message":"not running","data":{"status":0}})")
            << kHostStart << none << false;
        QTest::newRow("HTTP 500") << json(500, R"({"code":5000,"message":"boom"})") << kHostStart
                                  << QStringLiteral("Server error: 500 - Internal Server Error")
                                  << false;
        // The phrase must come from the reply's own status line, not from a table of standard
        // phrases.
        QTest::newRow("HTTP 404, own reason")
            << ScriptedServer::httpResponse(404, "Nothing Here", "text/plain", "no") << kHostStart
            << QStringLiteral("Server error: 404 - Nothing Here") << false;
        QTest::newRow("invalid JSON") << json(200, "{\"code\":") << kHostStart
                                      << QStringLiteral("Unexpected error: null") << false;
        QTest::newRow("array body") << json(200, "[1,2]") << kHostStart
                                    << QStringLiteral("Unexpected error: null") << false;
        // Valid JSON, but without the required field: it fails under another heading than a body
        // that is no JSON object, "Unknown error" instead of "Unexpected error".
        QTest::newRow("no code") << json(200, R"({"message":"ok","data":{"status":0}})")
                                 << kHostStart << QStringLiteral("Unknown error: ") << true;
        QTest::newRow("empty JSON body")
            << json(200, "") << kHostStart << QStringLiteral("Unknown error: ") << true;
        // The empty reply is a marker: the test then uses a port on which nothing listens.
        QTest::newRow("nothing listens")
            << QByteArray() << kHostStart
            << QStringLiteral("Unexpected error: The connection errored: ") << true;
    }

    void routingOverLoopback()
    {
        QFETCH(QByteArray, reply);
        QFETCH(QString, page);
        QFETCH(QString, line);
        QFETCH(bool, linePrefix);

        // Declared before the server, whose request handler refers to it, so it is destroyed after
        // the server.
        int probes = 0; // status requests before the navigation; the host info page asks more
        ScriptedServer server;
        QVERIFY(server.isListening());
        server.setRaw("/host/status", reply);
        server.setOnRequest([this, &probes](const ScriptedServer::Request &request) {
            if (!navigation() && request.path() == "/host/status")
                ++probes;
        });
        registerLoopbackApi(reply.isEmpty()
                ? QStringLiteral("https://127.0.0.1:%1/").arg(ScriptedServer::unusedPort())
                : server.baseUrl());
        // Replies decoded fine move on at once: no frame is drawn in a hidden window.
        const bool deferred = !line.isEmpty();
        // A failure needs a visible window, since its navigation waits for a frame. For the other
        // rows a hidden window proves the opposite: navigating at frame 0 means that no frame was
        // waited for.
        showIntroPage(deferred);
        expectRouting(page, line, linePrefix);
        // A failed check inside expectRouting() leaves only that helper, so the pointer is tested
        // here before it is used.
        QVERIFY(navigation());
        if (deferred)
            expectDeferredNavigation();
        else
            QCOMPARE(navigation()->framesThen, 0);
        // With no listener the request never reaches this server, so there is nothing to count.
        if (!reply.isEmpty())
            QCOMPARE(probes, 1);
    }

    void routingOfFailuresTheClientNeverRaises_data()
    {
        QTest::addColumn<TransportError::Kind>("kind");
        QTest::addColumn<QString>("message"); // null: none
        QTest::addColumn<int>("statusCode"); // -1: no reply
        QTest::addColumn<QString>("statusText"); // null: none
        QTest::addColumn<QString>("line");

        using K = TransportError::Kind;
        const QString none;
        // Timeouts and cancellation have fixed lines; the message "late" must not appear in the
        // output.
        QTest::newRow("connection timeout") << K::ConnectionTimeout << QStringLiteral("late") << -1
                                            << none << QStringLiteral("Connection Timeout");
        QTest::newRow("send timeout")
            << K::SendTimeout << none << -1 << none << QStringLiteral("Send Timeout");
        QTest::newRow("receive timeout")
            << K::ReceiveTimeout << none << -1 << none << QStringLiteral("Receive Timeout");
        QTest::newRow("cancelled") << K::Cancelled << none << -1 << none
                                   << QStringLiteral("Request to API server was cancelled");
        // Kinds without a line of their own print the message, or "null" when there is none.
        QTest::newRow("bad certificate") << K::BadCertificate << QStringLiteral("untrusted") << -1
                                         << none << QStringLiteral("Unexpected error: untrusted");
        QTest::newRow("connection error without message")
            << K::ConnectionError << none << -1 << none << QStringLiteral("Unexpected error: null");
        QTest::newRow("unknown with message") << K::Unknown << QStringLiteral("odd") << -1 << none
                                              << QStringLiteral("Unexpected error: odd");
        QTest::newRow("bad response without status text")
            << K::BadResponse << none << 502 << none << QStringLiteral("Server error: 502 - null");
        // Without a reply both the number and the text print as "null"; in the row above only the
        // text is missing.
        QTest::newRow("bad response without reply")
            << K::BadResponse << none << -1 << none << QStringLiteral("Server error: null - null");
    }

    void routingOfFailuresTheClientNeverRaises()
    {
        QFETCH(TransportError::Kind, kind);
        QFETCH(QString, message);
        QFETCH(int, statusCode);
        QFETCH(QString, statusText);
        QFETCH(QString, line);
        std::optional<TransportReply> reply;
        // -1 leaves the reply empty. 502 creates one, and its status text stays unset when the
        // column is null, which is how "502 - null" comes about.
        if (statusCode >= 0) {
            reply = TransportReply {};
            reply->statusCode = statusCode;
            if (!statusText.isNull())
                reply->statusText = statusText;
        }
        // Tests for null, not for empty: an empty message would still be passed on as a message.
        const std::optional<QString> text
            = message.isNull() ? std::nullopt : std::optional<QString>(message);
        // The lambda copies its values, because the registry keeps the api until cleanup(), after
        // this function's variables are gone.
        ServiceRegistry::instance().registerService<HostApi>(
            std::make_unique<ScriptedOutcomeHostApi>(
                [=]() -> StatusResponse { throw TransportError(kind, text, reply); }));
        showIntroPage();
        expectRouting(kHostStart, line, false);
        expectDeferredNavigation();
    }

    void otherFailureNavigatesThenWritesItsText()
    {
        ServiceRegistry::instance().registerService<HostApi>(
            std::make_unique<ScriptedOutcomeHostApi>(
                []() -> StatusResponse { throw AppException(QStringLiteral("boom")); }));
        showIntroPage();
        // This exception is no TransportError, so its text form follows "Unknown error: ". The
        // line has to precede the navigation here too, since lines() stops there.
        expectRouting(kHostStart, QStringLiteral("Unknown error: Exception: boom"), false);
        expectDeferredNavigation();
    }

    void deferredNavigationWaitsForAFrame()
    {
        registerLoopbackApi(
            QStringLiteral("https://127.0.0.1:%1/").arg(ScriptedServer::unusedPort()));
        // Hidden, so no frame can be drawn and the navigation has to stay pending.
        showIntroPage(false);
        QTRY_COMPARE_WITH_TIMEOUT(lines().size(), 1, 20000);
        // Time for a navigation that does not wait for a frame to show itself.
        QTest::qWait(300);
        QCOMPARE(currentPage(), kIntro);
        // Showing the window draws the first frame, which releases the pending navigation.
        m_window->show();
        QTRY_COMPARE_WITH_TIMEOUT(currentPage(), kHostStart, 20000);
        QVERIFY(navigation());
        QVERIFY(navigation()->framesThen > 0);
    }

    void probeIsSentOnlyOnceTheKillStepHasEnded()
    {
        StandIn::Folder earlierRun;
        // The result is the process id, and 0 counts as a failed launch.
        const qint64 old = earlierRun.launch();
        QVERIFY(old);
        QStringList order;
        ScriptedServer server;
        server.setJson("/host/status", R"({"code":2000,"message":"ok","data":{"status":-1}})");
        // Destroyed before the list that the connected lambda writes to; the sender is a shared
        // instance that lives on after this test.
        QObject context; // ends the connection with this test
        connect(&TunnelProcessEvents::instance(), &TunnelProcessEvents::killStepEnded, &context,
            [&order] { order.append(QStringLiteral("kill step ended")); });
        // Looks at the old process at the very moment the request arrives, so a wrong order is
        // visible in the recorded text.
        server.setOnRequest([&order, old](const ScriptedServer::Request &) {
            order.append(BackendRig::isRunning(old) ? QStringLiteral("probe, old backend running")
                                                    : QStringLiteral("probe"));
        });
        registerLoopbackApi(server.baseUrl());
        showIntroPage();
        QTRY_COMPARE_WITH_TIMEOUT(currentPage(), kHostStart, 20000);
        // The exact comparison also rules out a second probe.
        QCOMPARE(order, (QStringList {QStringLiteral("kill step ended"), QStringLiteral("probe")}));
    }

    void hostRunningOnAnOldBackendIsNotBelieved()
    {
        // A backend from an earlier run whose host service runs, on the real port.
        StandIn::Folder earlierRun(
            StandIn::kName, R"({"code":2000,"message":"ok","data":{"status":0}})");
        const qint64 old = earlierRun.launch();
        QVERIFY(old);
        QVERIFY2(BackendRig::isRunning(old), "the stand-in could not listen on port 60703");
        registerLoopbackApi(QStringLiteral("https://127.0.0.1:60703/"));
        showIntroPage();
        // The fresh backend (a stand-in that does not listen) cannot answer.
        QTRY_COMPARE_WITH_TIMEOUT(currentPage(), kHostStart, 20000);
        // The old backend would have reported status 0 and led to the host info page. An empty
        // request list shows that it was gone before the probe, not merely that its answer was
        // ignored.
        QCOMPARE(earlierRun.requests(), QList<QByteArray>());
        QVERIFY(!BackendRig::isRunning(old));
        QCOMPARE(lines().size(), 1);
        QVERIFY2(lines()[0].startsWith(QLatin1String("Unexpected error: The connection errored: ")),
            qPrintable(lines()[0]));
    }

    void freshRealBackendRunsNoHost()
    {
        if (!QFileInfo(BackendRig::executable()).isExecutable())
            QSKIP("the backend is not built");
        TunnelProcess::setSearchDirForTesting(QFileInfo(BackendRig::executable()).path());
        registerLoopbackApi(QStringLiteral("https://127.0.0.1:60703/"));
        showIntroPage();
        QTRY_COMPARE_WITH_TIMEOUT(currentPage(), kHostStart, 20000);
        // Probed right after its launch: refused while it comes up, else "not running".
        const QStringList written = lines();
        // Both outcomes of the race are accepted: a refused connection writes one line and waits
        // for a frame, an answered probe writes nothing.
        QVERIFY(written.size() <= 1);
        if (!written.isEmpty()) {
            QVERIFY2(
                written[0].startsWith(QLatin1String("Unexpected error: The connection errored: ")),
                qPrintable(written[0]));
            expectDeferredNavigation();
        }
        const std::optional<qint64> pid = TunnelProcess::backendPid();
        QVERIFY(pid);
        QCOMPARE(BackendRig::executableOf(*pid), BackendRig::executable());
        auto &api = ServiceRegistry::instance().get<HostApi>();
        // The backend may still be coming up, so ask until it answers. The code is compared before
        // the status because a missing reply would read as -1 too.
        QTRY_VERIFY_WITH_TIMEOUT(statusOf(api), 20000);
        QCOMPARE(statusOf(api)->code, 2000);
        QCOMPARE(statusNumber(statusOf(api)), -1);
    }

    void realBackendRunningAHostFromAnEarlierRunIsReplaced()
    {
        if (!QFileInfo(BackendRig::executable()).isExecutable())
            QSKIP("the backend is not built");
        // Registered before the page is shown, because the test itself uses the api to start a
        // host on the old backend.
        registerLoopbackApi(QStringLiteral("https://127.0.0.1:60703/"));
        auto &api = ServiceRegistry::instance().get<HostApi>();
        qint64 old = 0;
        QProcess launcher;
        launcher.setProgram(BackendRig::executable());
        // With this run's control secret and key pair, as the app launches it, so that the host
        // can be started on it here.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const auto &[name, value] : ControlAccess::backendEnvironment())
            env.insert(QString::fromLatin1(name), QString::fromLatin1(value));
        launcher.setProcessEnvironment(env);
        launcher.setStandardOutputFile(QProcess::nullDevice());
        launcher.setStandardErrorFile(QProcess::nullDevice());
        // Started detached, so the old backend does not depend on this QProcess object, like one
        // left over from an earlier run.
        QVERIFY(launcher.startDetached(&old));
        // Runs on every way out of the test, including a failed check, since nothing else here
        // ends a detached process.
        const auto killOld = qScopeGuard([old] { ::kill(pid_t(old), SIGKILL); });
        QTRY_VERIFY_WITH_TIMEOUT(statusOf(api), 20000);
        const std::optional<ApiResponse> started
            = runTask(api.startHost(HostStartRequest {QStringLiteral("alice"),
                          QStringLiteral("pw-1"), QStringLiteral("pair-1")}))
                  .value;
        QVERIFY(started);
        QCOMPARE(started->code, 2000);
        // Confirms the starting point: if the page asked this backend, it would go to the host
        // info page.
        QVERIFY(statusNumber(statusOf(api)) >= 0);

        TunnelProcess::setSearchDirForTesting(QFileInfo(BackendRig::executable()).path());
        showIntroPage();
        QTRY_COMPARE_WITH_TIMEOUT(currentPage(), kHostStart, 20000);
        QVERIFY(!BackendRig::isRunning(old));
        const std::optional<qint64> fresh = TunnelProcess::backendPid();
        // A different process id shows that the backend was replaced; the status of -1 below shows
        // that the new one runs no host.
        QVERIFY(fresh && *fresh != old);
        QTRY_VERIFY_WITH_TIMEOUT(statusOf(api), 20000);
        QCOMPARE(statusNumber(statusOf(api)), -1);
    }

    void routingByTheRealBackendsHostStatus()
    {
        if (!QFileInfo(BackendRig::executable()).isExecutable())
            QSKIP("the backend is not built");
        registerLoopbackApi(QStringLiteral("https://127.0.0.1:60703/"));
        auto &api = ServiceRegistry::instance().get<HostApi>();
        TunnelProcess::setSearchDirForTesting(QFileInfo(BackendRig::executable()).path());
        // No page is shown in this test, so the backend is started by hand and only the controller
        // is exercised.
        waitForTask(TunnelProcess::startBackendProcess());
        QTRY_VERIFY_WITH_TIMEOUT(statusOf(api), 20000);

        // Asks once with a new controller and tells where it would go. The spies are attached
        // before the request so that no signal is missed, and a timeout gives a text that matches
        // no page.
        const auto route = [] {
            IntroController controller;
            QSignalSpy info(&controller, &IntroController::navigateToHostInfo);
            QSignalSpy start(&controller, &IntroController::navigateToHostStart);
            controller.getHostStatus();
            if (!QTest::qWaitFor([&] { return info.count() + start.count() > 0; }, 20000))
                return QStringLiteral("no routing");
            // Host info needs exactly one signal of its kind and none of the other; if both fired,
            // the result would be the host start name and the check after startHost() would fail.
            return info.count() == 1 && start.count() == 0 ? kHostInfo : kHostStart;
        };
        // The same backend is asked three times, before the host starts, while it runs and after
        // it stops, so only the host's state can account for the different answers.
        QCOMPARE(route(), kHostStart);
        const std::optional<ApiResponse> started
            = runTask(api.startHost(HostStartRequest {
                          QStringLiteral("bob"), QStringLiteral("pw-2"), QStringLiteral("pair-2")}))
                  .value;
        QVERIFY(started);
        QCOMPARE(started->code, 2000);
        QCOMPARE(route(), kHostInfo);
        const std::optional<ApiResponse> stopped = runTask(api.stopHost()).value;
        QVERIFY(stopped);
        QCOMPARE(stopped->code, 2000);
        QCOMPARE(route(), kHostStart);
        // Without a navigator there are no navigation events, so this covers everything written
        // during the whole test.
        QCOMPARE(lines(), QStringList());
    }

    void firstShownStepsRunOnceAndWatchForDetach()
    {
        ScriptedServer server;
        server.setJson("/host/status", R"({"code":2000,"message":"ok","data":{"status":-1}})");
        registerLoopbackApi(server.baseUrl());
        // Only direct children of the application object are counted.
        const auto observers = [] {
            return qApp->findChildren<LifecycleEventHandler *>(
                QString(), Qt::FindDirectChildrenOnly);
        };
        // Other observers may exist already, so the test checks the increase and not a total.
        const qsizetype before = observers().size();
        showIntroPage();
        QTRY_COMPARE_WITH_TIMEOUT(currentPage(), kHostStart, 20000);
        // Gives a second run of the first steps time to show up as another request or observer.
        QTest::qWait(200);
        QCOMPARE(server.requestCount("/host/status"), 1);
        QCOMPARE(observers().size(), before + 1);

        // The page has started the backend; its observer ends it when the window goes away.
        const std::optional<qint64> backend = TunnelProcess::backendPid();
        QVERIFY(backend);
        QVERIFY(BackendRig::isRunning(*backend));
        // Calls the newest observer directly, which acts out the end of the app without closing
        // the window.
        observers().constLast()->didChangeAppLifecycleState(AppLifecycleState::Detached);
        // The process id must be forgotten as soon as the call returns, while the process itself
        // gets up to ten seconds to end.
        QVERIFY(!TunnelProcess::backendPid());
        QTRY_VERIFY_WITH_TIMEOUT(!BackendRig::isRunning(*backend), 10000);
    }
};

// The moc file is included below because the Q_OBJECT class is defined in this source file and not
// in a header.
QTEST_MAIN(TestIntroPage)
#include "tst_intro_page.moc"
