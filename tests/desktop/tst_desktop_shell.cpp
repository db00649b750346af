// The app beside its window: the tray's tooltip and menu, and the notices of clients that join
// or leave, from the dashboard's real view model refreshed against a scripted backend. Runs in
// a D-Bus session and an X server of its own (see CMakeLists.txt): a fake notification service
// on that bus records what it is sent, and trayer (an XEmbed tray host from Debian) is the tray.

#include "api/host_api.h"
#include "canned_replies.h"
#include "exit_child.h"
#include "platform/desktop/notifier.h"
#include "platform/runtime/service_registry.h"
#include "process/tunnel_process.h"
#include "screens/host_info_view_model.h"
#include "scripted_server.h"
#include "shell/desktop_shell.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QMenu>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QScreen>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTest>
#include <QToolTip>
#include <QWindow>
#include <memory>

using namespace std::chrono_literals;

namespace {

const char *const kExitChildVariable = "VANTORELLE_TRAY_EXIT_CHILD";
const char *const kExitMarker = "choosing Exit App";

QStringList messages;

void recordMessage(QtMsgType, const QMessageLogContext &, const QString &text)
{
    messages << text;
}

// What a desktop's notification daemon is asked to show, recorded instead of shown.
class FakeNotificationService : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    struct Notice
    {
        QString app;
        QString icon;
        QString summary;
        QString body;
        QVariantMap hints;
    };

    // On a connection of its own, so the app's calls go through the bus daemon.
    bool start()
    {
        m_bus = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(
            QDBusConnection::SessionBus, QStringLiteral("fake-notification-service")));
        return m_bus->isConnected()
            && m_bus->registerObject(QStringLiteral("/org/freedesktop/Notifications"), this,
                QDBusConnection::ExportScriptableSlots)
            && m_bus->registerService(QStringLiteral("org.freedesktop.Notifications"));
    }
    ~FakeNotificationService() override
    {
        if (m_bus) {
            m_bus->unregisterService(QStringLiteral("org.freedesktop.Notifications"));
            QDBusConnection::disconnectFromBus(QStringLiteral("fake-notification-service"));
        }
    }

    QList<Notice> notices;

public slots:
    Q_SCRIPTABLE uint Notify(const QString &app, uint, const QString &icon, const QString &summary,
        const QString &body, const QStringList &, const QVariantMap &hints, int)
    {
        notices.append({app, icon, summary, body, hints});
        return uint(notices.size());
    }
    Q_SCRIPTABLE QStringList GetCapabilities() { return {QStringLiteral("body")}; }

private:
    std::unique_ptr<QDBusConnection> m_bus;
};

QByteArray statusBody(qint64 status)
{
    return R"({"code":2000,"message":"ok","data":{"status":)" + QByteArray::number(status) + "}}";
}

// A running host's status with the backend's relay object (raw JSON) in it.
QByteArray statusBody(qint64 status, const QByteArray &relay)
{
    return R"({"code":2000,"message":"ok","data":{"status":)" + QByteArray::number(status)
        + R"(,"relay":)" + relay + "}}";
}

struct Step
{
    qint64 status;
    ClientMap clients;
    QStringList notices;
};

QStringList menuTexts(QMenu *menu)
{
    QStringList texts;
    for (QAction *a : menu->actions())
        texts << (a->isSeparator() ? QStringLiteral("---") : a->text());
    return texts;
}

QString screenshotDir()
{
    return qEnvironmentVariable("VANTORELLE_SCREENSHOT_DIR");
}

void keepScreen(const QString &name)
{
    const QString dir = screenshotDir();
    if (dir.isEmpty())
        return;
    QDir().mkpath(dir);
    QGuiApplication::primaryScreen()->grabWindow(0).save(dir + QLatin1Char('/') + name);
}

} // namespace

class TestDesktopShell : public QObject
{
    Q_OBJECT

    std::unique_ptr<QNetworkAccessManager> m_nam;
    std::unique_ptr<ScriptedServer> m_server;
    HostInfoViewModel *m_vm = nullptr;
    std::unique_ptr<QWindow> m_window;
    std::unique_ptr<QWindow> m_other;
    std::unique_ptr<QProcess> m_trayHost;

    void serve(qint64 status, const ClientMap &clients)
    {
        m_server->setJson("/host/status", statusBody(status));
        m_server->setJson("/host/clientInfo", CannedReply::clients(clients));
    }

    // Until the model holds what the backend now says.
    bool refreshedTo(qint64 status, const ClientMap &clients)
    {
        return QTest::qWaitFor(
            [&] { return m_vm->status() == status && m_vm->clients() == clients; }, 10000);
    }

    void showWindow(QWindow &w, const QRect &geometry)
    {
        w.setGeometry(geometry);
        w.show();
        w.requestActivate();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
    }

    // The app's window, then another one in front of it.
    void showWindows()
    {
        m_window = std::make_unique<QWindow>();
        m_window->setTitle(QStringLiteral("Vantorelle"));
        showWindow(*m_window, {20, 60, 400, 300});
        QTRY_VERIFY(m_window->isActive());
        m_other = std::make_unique<QWindow>();
        m_other->setTitle(QStringLiteral("another app"));
        showWindow(*m_other, {460, 60, 300, 200});
        QTRY_VERIFY(m_other->isActive());
        QVERIFY(!m_window->isActive());
    }

    bool startTrayHost()
    {
        // One tray host serves every test that needs it.
        if (m_trayHost && m_trayHost->state() == QProcess::Running)
            return QTest::qWaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 15000);
        if (QStandardPaths::findExecutable(QStringLiteral("trayer")).isEmpty())
            return false;
        m_trayHost = std::make_unique<QProcess>();
        m_trayHost->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_trayHost->start(QStringLiteral("trayer"),
            {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"),
                QStringLiteral("right"), QStringLiteral("--widthtype"), QStringLiteral("request"),
                QStringLiteral("--heighttype"), QStringLiteral("pixel"), QStringLiteral("--height"),
                QStringLiteral("32"), QStringLiteral("--transparent"), QStringLiteral("false"),
                QStringLiteral("--tint"), QStringLiteral("0xffffff"),
                QStringLiteral("--SetDockType"), QStringLiteral("true")});
        if (!m_trayHost->waitForStarted())
            return false;
        return QTest::qWaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 15000);
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(QGuiApplication::platformName() == QLatin1String("xcb"),
            "runs under the X server its CTest command starts");
        QVERIFY2(QDBusConnection::sessionBus().isConnected(), "needs its own D-Bus session");
    }

    void init()
    {
        m_nam = std::make_unique<QNetworkAccessManager>();
        m_server = std::make_unique<ScriptedServer>();
        QVERIFY(m_server->isListening());
        m_server->setJson(
            "/host/self", R"({"code":2000,"message":"ok","data":{"selfPeerID":"peer-self"}})");
        serve(-1, {});
        auto &registry = ServiceRegistry::instance();
        registry.registerService<HostApi>(makeHostApi(m_nam.get(), m_server->baseUrl()));
        m_vm = &registry.registerService(std::make_unique<HostInfoViewModel>(100ms));
    }

    void cleanup()
    {
        m_vm->stopRefresh();
        QTRY_COMPARE(m_vm->refreshesUnderWay(), 0);
        m_other.reset();
        m_window.reset();
        ServiceRegistry::instance().clear();
        m_vm = nullptr;
        m_server.reset();
        m_nam.reset();
    }

    void cleanupTestCase()
    {
        if (m_trayHost) {
            m_trayHost->terminate();
            m_trayHost->waitForFinished(5000);
        }
    }

    // One scripted refresh after another: what the tray says and which notices go out.
    void summaryAndNoticesFollowTheRefresh()
    {
        HostActivity activity;
        activity.follow(*m_vm);
        QStringList notices;
        connect(&activity, &HostActivity::clientNotice, this,
            [&notices](const QString &text) { notices << text; });
        QCOMPARE(activity.summary(), QStringLiteral("Host stopped"));

        const QList<Step> steps {
            // The first list after a start tells nothing: these clients were there before.
            {3, {{"desk-1", 1}, {"laptop-7", 2}}, {}},
            {4, {{"desk-1", 1}, {"laptop-7", 2}, {"phone-3", 1}},
                {QStringLiteral("phone-3 joined (1 connection)")}},
            {2, {{"phone-3", 2}}, {QStringLiteral("desk-1 left"), QStringLiteral("laptop-7 left")}},
            // A count that changes is no join.
            {5, {{"phone-3", 5}}, {}},
            {7, {{"tablet-2", 2}, {"phone-3", 5}},
                {QStringLiteral("tablet-2 joined (2 connections)")}},
        };
        for (const Step &step : steps) {
            serve(step.status, step.clients);
            if (!m_vm->isRefreshing())
                m_vm->startRefresh();
            QVERIFY(refreshedTo(step.status, step.clients));
            // A few more refreshes with the same answer add nothing.
            QTest::qWait(350);
            QCOMPARE(notices, step.notices);
            QCOMPARE(activity.summary(),
                QStringLiteral("Host running: ") + HostActivity::connections(step.status));
            notices.clear();
        }

        m_vm->stopRefresh();
        QCOMPARE(activity.summary(), QStringLiteral("Host stopped"));
        // After a new start the list the dashboard still holds tells nothing either.
        serve(1, {{"watch-9", 1}});
        m_vm->startRefresh();
        QVERIFY(refreshedTo(1, {{"watch-9", 1}}));
        QTest::qWait(350);
        QCOMPARE(notices, QStringList());
        QCOMPARE(activity.summary(), QStringLiteral("Host running: 1 connection"));
    }

    // A list asked for before a restart and answered after it is no part of the new run: it
    // neither becomes its first list nor makes the next one tell joins and leaves.
    void aLateListOfTheRunBeforeIsNoBaseline()
    {
        using Behaviour = ScriptedServer::Behaviour;
        HostActivity activity;
        activity.follow(*m_vm);
        QStringList notices;
        connect(&activity, &HostActivity::clientNotice, this,
            [&notices](const QString &text) { notices << text; });
        serve(2, {{"desk-1", 1}, {"laptop-7", 1}});
        m_vm->startRefresh();
        QVERIFY(refreshedTo(2, {{"desk-1", 1}, {"laptop-7", 1}}));

        // A request of this run waits at the server; the new run's refreshes wait before theirs.
        const int asked = m_server->requestCount("/host/clientInfo");
        m_server->setBehaviour("/host/clientInfo", Behaviour::Hold);
        QTRY_VERIFY(m_server->requestCount("/host/clientInfo") > asked);
        m_server->setBehaviour("/host/self", Behaviour::Hold);
        m_vm->stopRefresh();
        m_server->setJson("/host/clientInfo", CannedReply::clients({{"phone-3", 1}}));
        m_vm->startRefresh();
        m_server->setBehaviour("/host/clientInfo", Behaviour::Reply);
        QTRY_COMPARE(m_vm->clients(), (ClientMap {{"phone-3", 1}}));
        QVERIFY(!m_vm->clientsFromThisRun());

        serve(1, {{"watch-9", 1}});
        m_server->setBehaviour("/host/self", Behaviour::Reply);
        QVERIFY(refreshedTo(1, {{"watch-9", 1}}));
        // The old run's refreshes held at /host/self may bring that list first.
        QTRY_VERIFY(m_vm->clientsFromThisRun());
        QTest::qWait(350);
        QCOMPARE(notices, QStringList());
    }

    // A client ID twice in one reply is one client.
    void aClientNamedTwiceIsToldOnce()
    {
        HostActivity activity;
        QStringList notices;
        connect(&activity, &HostActivity::clientNotice, this,
            [&notices](const QString &text) { notices << text; });
        activity.setRefreshing(true);
        activity.setClients({});
        activity.setClients({{"a", 1}, {"a", 2}});
        QCOMPARE(notices, QStringList {QStringLiteral("a joined (1 connection)")});
        notices.clear();
        activity.setClients({});
        QCOMPARE(notices, QStringList {QStringLiteral("a left")});
    }

    // No tray: nothing is made and nothing is written; notices still go to the bus.
    void withoutATrayNothingChanges()
    {
        QVERIFY(!QSystemTrayIcon::isSystemTrayAvailable());
        showWindows();
        messages.clear();
        const QtMessageHandler previous = qInstallMessageHandler(recordMessage);
        {
            DesktopShell shell(*m_vm, m_window.get(), [] { QFAIL("no exit without a tray"); });
            QVERIFY(!shell.tray().icon());
            QVERIFY(!shell.tray().menu());
            // Nobody serves notifications on this bus yet: the notice goes nowhere, silently.
            serve(3, {});
            m_vm->startRefresh();
            QVERIFY(refreshedTo(3, {}));
            serve(3, {{"laptop-7", 3}});
            QVERIFY(refreshedTo(3, {{"laptop-7", 3}}));
            QTest::qWait(300);
        }
        qInstallMessageHandler(previous);
        QVERIFY2(messages.isEmpty(), qPrintable(messages.join('\n')));
    }

    // The notice reaches the session's notification service, only while the window is not
    // the active one.
    void noticeReachesTheNotificationService()
    {
        FakeNotificationService service;
        QVERIFY(service.start());
        showWindows();
        DesktopShell shell(*m_vm, m_window.get(), [] {});

        serve(2, {{"desk-1", 2}});
        m_vm->startRefresh();
        QVERIFY(refreshedTo(2, {{"desk-1", 2}}));
        serve(4, {{"desk-1", 2}, {"laptop-7", 2}});
        QVERIFY(refreshedTo(4, {{"desk-1", 2}, {"laptop-7", 2}}));
        QTRY_COMPARE(service.notices.size(), 1);
        const auto notice = service.notices.constFirst();
        QCOMPARE(notice.app, QStringLiteral("Vantorelle"));
        QCOMPARE(notice.summary, QStringLiteral("laptop-7 joined (2 connections)"));
        QCOMPARE(notice.body, QString());
        QCOMPARE(notice.icon, QStringLiteral("vantorelle"));
        QCOMPARE(notice.hints.value(QStringLiteral("desktop-entry")).toString(),
            QStringLiteral("vantorelle"));
        qInfo("received: app '%s', summary '%s', icon '%s'", qPrintable(notice.app),
            qPrintable(notice.summary), qPrintable(notice.icon));

        // With the window in front the dashboard shows it: no notice.
        m_window->requestActivate();
        QTRY_VERIFY(m_window->isActive());
        serve(2, {{"desk-1", 2}});
        QVERIFY(refreshedTo(2, {{"desk-1", 2}}));
        QTest::qWait(300);
        QCOMPARE(service.notices.size(), 1);

        // Behind another window again: the next change is told.
        m_other->requestActivate();
        QTRY_VERIFY(m_other->isActive());
        serve(0, {});
        QVERIFY(refreshedTo(0, {}));
        QTRY_COMPARE(service.notices.size(), 2);
        QCOMPARE(service.notices.at(1).summary, QStringLiteral("desk-1 left"));
    }

    // With a tray host on the display: the icon, its tooltip and its menu follow the host.
    void trayShowsTheHostState()
    {
        if (!startTrayHost())
            QSKIP("needs trayer (an XEmbed tray host)");
        showWindows();
        int exits = 0;
        DesktopShell shell(*m_vm, m_window.get(), [&exits] { ++exits; });
        QSystemTrayIcon *icon = shell.tray().icon();
        QVERIFY(icon);
        QTRY_VERIFY(icon->isVisible());
        QCOMPARE(icon->toolTip(), QStringLiteral("Host stopped"));
        QCOMPARE(menuTexts(shell.tray().menu()),
            (QStringList {QStringLiteral("Host stopped"), QStringLiteral("---"),
                QStringLiteral("Show Vantorelle"), QStringLiteral("Exit App")}));
        QVERIFY(!shell.tray().stateAction()->isEnabled());

        serve(3, {{"laptop-7", 2}, {"phone-3", 1}});
        m_vm->startRefresh();
        QVERIFY(refreshedTo(3, {{"laptop-7", 2}, {"phone-3", 1}}));
        QCOMPARE(icon->toolTip(), QStringLiteral("Host running: 3 connections"));
        QCOMPARE(shell.tray().stateAction()->text(), QStringLiteral("Host running: 3 connections"));
        // The icon sits in the tray host's window.
        QTRY_VERIFY(!icon->geometry().isEmpty());
        QTest::qWait(300);
        keepScreen(QStringLiteral("tray_icon.png"));

        // The pointer resting on the icon shows the tooltip.
        QCursor::setPos(icon->geometry().center());
        QTRY_VERIFY_WITH_TIMEOUT(QToolTip::isVisible(), 5000);
        QCOMPARE(QToolTip::text(), QStringLiteral("Host running: 3 connections"));
        keepScreen(QStringLiteral("tray_tooltip.png"));
        QCursor::setPos(QPoint(300, 400));
        QTRY_VERIFY_WITH_TIMEOUT(!QToolTip::isVisible(), 5000);

        // The menu as it opens from the icon.
        shell.tray().menu()->popup(icon->geometry().bottomLeft());
        QTRY_VERIFY(shell.tray().menu()->isVisible());
        QTest::qWait(300);
        keepScreen(QStringLiteral("tray_menu.png"));
        shell.tray().menu()->hide();

        // "Show Vantorelle" brings the window to the front, hidden or behind another.
        m_window->hide();
        m_other->requestActivate();
        QTRY_VERIFY(m_other->isActive());
        shell.tray().showAction()->trigger();
        QTRY_VERIFY(m_window->isVisible() && m_window->isActive());

        shell.tray().exitAction()->trigger();
        QCOMPARE(exits, 1);

        m_vm->stopRefresh();
        QCOMPARE(icon->toolTip(), QStringLiteral("Host stopped"));
    }

    // The tooltip's second line says whether clients reach the host through its relay, as the
    // status reply tells; the menu keeps the one-line state.
    void trayTellsTheRelay_data()
    {
        QTest::addColumn<QByteArray>("relay");
        QTest::addColumn<QString>("line");
        QTest::newRow("reachable")
            << QByteArray(
                   R"({"reachable":true,"relayedAddress":"198.51.100.1:50830","problem":""})")
            << QStringLiteral("Reachable through the relay at 198.51.100.1:50830");
        QTest::newRow("refused") << QByteArray(
            R"({"reachable":false,"relayedAddress":"","problem":"the relay refused the allocation: 401 Unauthorized"})")
                                 << QStringLiteral("Not reachable through the relay: the relay "
                                                   "refused the allocation: 401 "
                                                   "Unauthorized");
        QTest::newRow("no problem named")
            << QByteArray(R"({"reachable":false,"relayedAddress":"","problem":""})")
            << QStringLiteral("Not reachable through the relay");
        // The backend's words stay one line of at most 120 characters.
        QTest::newRow("lines and length bounded")
            << (QByteArray(
                    "{\"reachable\":false,\"relayedAddress\":\"\",\"problem\":\"first\\nsecond ")
                   + QByteArray(200, 'x') + "\"}")
            << QStringLiteral("Not reachable through the relay: ")
                + (QStringLiteral("first second ") + QString(200, QLatin1Char('x'))).left(119)
                + QChar(0x2026);
        QTest::newRow("null: no relay") << QByteArray("null") << QString();
    }

    void trayTellsTheRelay()
    {
        QFETCH(QByteArray, relay);
        QFETCH(QString, line);
        if (!startTrayHost())
            QSKIP("needs trayer (an XEmbed tray host)");
        DesktopShell shell(*m_vm, nullptr, [] {});
        QSystemTrayIcon *icon = shell.tray().icon();
        QVERIFY(icon);
        const QString running = QStringLiteral("Host running: 2 connections");
        const QString tip = line.isEmpty() ? running : running + QLatin1Char('\n') + line;

        m_server->setJson("/host/status", statusBody(2, relay));
        m_server->setJson("/host/clientInfo", CannedReply::clients({{"laptop-7", 2}}));
        m_vm->startRefresh();
        QTRY_COMPARE(icon->toolTip(), tip);
        QCOMPARE(shell.tray().stateAction()->text(), running);
        QCOMPARE(shell.activity().summary(), running);

        // A reply without the relay object takes the line away again.
        serve(2, {{"laptop-7", 2}});
        QTRY_COMPARE(icon->toolTip(), running);

        m_server->setJson("/host/status", statusBody(2, relay));
        QTRY_COMPARE(icon->toolTip(), tip);
        // A stopped host says nothing of its relay.
        m_vm->stopRefresh();
        QCOMPARE(icon->toolTip(), QStringLiteral("Host stopped"));
    }

    // "Exit App" in the tray takes the dashboard's path: the process ends with exit code 0.
    void exitFromTheTrayEndsTheApp()
    {
        if (!m_trayHost && !startTrayHost())
            QSKIP("needs trayer (an XEmbed tray host)");
        ExitChild::expectEndsAfter("exitChild", kExitChildVariable, kExitMarker);
    }

    void exitChild()
    {
        if (!qEnvironmentVariableIsSet(kExitChildVariable))
            QSKIP("runs only as the child of exitFromTheTrayEndsTheApp");
        QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), 15000);
        showWindows();
        DesktopShell shell(*m_vm, m_window.get(), [] { TunnelProcess::exitApp(); });
        QVERIFY(shell.tray().icon());
        std::printf("%s\n", kExitMarker);
        std::fflush(stdout);
        shell.tray().exitAction()->trigger();
        QTest::qWait(20000);
        QFAIL("the app did not end");
    }
};

int main(int argc, char *argv[])
{
    // The X server of the CTest command, whatever the test command set for the others.
    if (qEnvironmentVariableIsSet("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    TestDesktopShell test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_desktop_shell.moc"
