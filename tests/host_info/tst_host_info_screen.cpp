/*
 * Drives the dashboard page in a real window with simulated mouse, wheel and key input, against a
 * scripted server in place of the backend. Each test first sets the server's replies, then shows
 * the page, whose opening starts the repeated refresh, and then polls for what the user would see.
 * The view models belong to the service registry, which QML shares, so cleanup has to let running
 * work end and close the window before it empties the registry. The exit test runs in a child
 * process, since it ends the application.
 */
#include "api/host_api.h"
#include "canned_replies.h"
#include "common/console.h"
#include "exit_child.h"
#include "platform/runtime/service_registry.h"
#include "screens/host_info_view_model.h"
#include "screens/host_start_view_model.h"
#include "scripted_server.h"
#include "task_runner.h"
#include "window_harness.h"

#include <QAccessible>
#include <QDir>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSet>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>
#include <cstdio>

// The QML module is linked in statically; without this reference its plugin would not be
// registered and the engine could not find the module.
Q_IMPORT_QML_PLUGIN(VantorellePlugin)

using namespace std::chrono_literals;
using Behaviour = ScriptedServer::Behaviour;

namespace {
const QByteArray kStatusPath = "/host/status";
const QByteArray kSelfPath = "/host/self";
const QByteArray kClientInfoPath = "/host/clientInfo";
const QByteArray kStopPath = "/host/stop";
const QByteArray kStopOk = R"({"code":2000,"message":"ok","data":{}})";
const char *const kExitChildVariable = "VANTORELLE_HOST_INFO_EXIT_CHILD";
const char *const kExitMarker = "pressing Exit";

// IDs are padded to four digits and the count is base plus the index: with base 1000 row 7 is
// client-0007 with 1007. Two calls that differ in the base alone give an update that changes every
// count and no row.
ClientMap manyClients(int n, qint64 base = 0)
{
    ClientMap map;
    for (int i = 0; i < n; ++i)
        map.append({QStringLiteral("client-%1").arg(i, 4, 10, QLatin1Char('0')), base + i});
    return map;
}

} // namespace

class TestHostInfoScreen : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<ScriptedServer> m_server;
    std::unique_ptr<QNetworkAccessManager> m_nam;
    // Both view models are owned by the registry. The pointers are null until showDashboard has
    // run, which cleanup relies on, and are reset there once the registry is cleared.
    HostInfoViewModel *m_vm = nullptr;
    HostStartViewModel *m_startVm = nullptr;
    std::unique_ptr<WindowHarness> m_screen;
    QStringList m_lines;

    QQuickWindow *window() const { return m_screen->window(); }
    QObject *find(const QString &name) const { return m_screen->find(name); }
    QQuickItem *item(const QString &name) const { return m_screen->item(name); }

    // A visible item that shows exactly this text.
    QQuickItem *itemWithText(const QString &text) const
    {
        // Visibility includes that of the parents, so texts in a closed dialog do not match. An
        // object without a "text" property reads as an empty text, so searching for an empty text
        // would find an arbitrary item.
        for (QObject *o : m_screen->allObjects()) {
            auto *i = qobject_cast<QQuickItem *>(o);
            if (i && i->isVisible() && o->property("text").toString() == text)
                return i;
        }
        return nullptr;
    }

    QQuickItem *listView() const { return item(QStringLiteral("clientListView")); }

    // Row i as "id=count", or an empty text when its delegate is not built.
    QString rowText(int i) const
    {
        QQuickItem *row = nullptr;
        // The list view's C++ class is not public, so its QML method is called by name. It answers
        // null for a row whose delegate is not built.
        QMetaObject::invokeMethod(
            listView(), "itemAtIndex", Q_RETURN_ARG(QQuickItem *, row), Q_ARG(int, i));
        if (!row)
            return {};
        const auto *id = row->findChild<QQuickItem *>(QStringLiteral("clientIdText"));
        const auto *count = row->findChild<QQuickItem *>(QStringLiteral("countText"));
        return id->property("text").toString() + '=' + count->property("text").toString();
    }

    // Every row from the top, as "id=count", while the list is not scrolled.
    QStringList shownRows() const
    {
        QStringList rows;
        // The count comes from the model, not from the delegates, so a row not built yet appears
        // as an empty text. Callers therefore poll this list instead of comparing it once.
        const int n = listView()->property("count").toInt();
        for (int i = 0; i < n; ++i)
            rows << rowText(i);
        return rows;
    }

    // A failed check in here returns from this helper alone: the failure is recorded, but the
    // calling test goes on to its next line.
    void click(QQuickItem *target)
    {
        QVERIFY(target);
        // A dialog's button may exist before its popup is shown; until it is visible in a window
        // it has no usable position to click.
        QTRY_VERIFY(target->isVisible() && target->window());
        const QPointF centre
            = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(window(), Qt::LeftButton, {}, centre.toPoint());
    }

    // A tap on the barrier, away from every dialog.
    void tapOutside() { QTest::mouseClick(window(), Qt::LeftButton, {}, QPoint(5, 5)); }

    // "opened" turns true once the opening transition has ended, and "visible" turns false once
    // the closing one has. During a transition isOpen and isClosed are both false, so neither is
    // the negation of the other. For an unknown name both are false as well.
    bool isOpen(const QString &popup) const
    {
        QObject *p = find(popup);
        return p && p->property("opened").toBool();
    }
    bool isClosed(const QString &popup) const
    {
        QObject *p = find(popup);
        return p && !p->property("visible").toBool();
    }

    // Has to run before showDashboard, since the page asks for all three values as soon as it
    // opens. The logout reply is set too, though just some tests use it.
    void serve(const ClientMap &clients)
    {
        m_server->setJson(kStatusPath, R"({"code":2000,"message":"ok","data":{"status":3}})");
        m_server->setJson(
            kSelfPath, R"({"code":2000,"message":"ok","data":{"selfPeerID":"peer-self"}})");
        m_server->setJson(kClientInfoPath, CannedReply::clients(clients));
        m_server->setJson(kStopPath, kStopOk);
    }

    // The harness window with the dashboard shown.
    void showDashboard(std::chrono::milliseconds period = 100ms)
    {
        // The services are registered before the window is created, because the QML singletons
        // resolve to the registry's instances.
        auto api = makeHostApi(m_nam.get(), m_server->baseUrl());
        ServiceRegistry::instance().registerService<HostApi>(std::move(api));
        // As in the app: the page a logout leads to needs its own view model.
        m_startVm
            = &ServiceRegistry::instance().registerService(std::make_unique<HostStartViewModel>());
        // The short default period lets a test see several refreshes within a fraction of a
        // second; a test that needs a single one passes a long period.
        m_vm = &ServiceRegistry::instance().registerService(
            std::make_unique<HostInfoViewModel>(period));

        m_screen = std::make_unique<WindowHarness>();
        QVERIFY(m_screen->create());
        // QML's singleton is the registry's instance.
        QCOMPARE(qvariant_cast<QObject *>(m_screen->evaluate(QStringLiteral("HostInfoViewModel"))),
            m_vm);
        // Creating the view model and the window asks for nothing yet; it is opening the page that
        // starts the refresh.
        QVERIFY(!m_vm->isRefreshing());
        m_screen->open(WindowHarness::kHostInfoPage);
        QTRY_VERIFY(find(QStringLiteral("hostInfoPage")));
    }

    QObject *navigator() const { return m_screen->navigator(); }

private slots:
    // Server and network manager are new for each test, so request counts start at zero and no
    // scripted reply is left from the test before.
    void init()
    {
        m_server = std::make_unique<ScriptedServer>();
        QVERIFY(m_server->isListening());
        m_nam = std::make_unique<QNetworkAccessManager>();
        m_lines.clear();
        Console::setSink([this](const QString &line) { m_lines << line; });
    }

    void cleanup()
    {
        if (m_vm) {
            // The order matters: first no new refresh may start, then held requests are answered,
            // and then the count of running refreshes can fall to zero. With a path still on hold
            // that wait would run into its timeout.
            m_vm->stopRefresh();
            for (const QByteArray &path : {kStatusPath, kSelfPath, kClientInfoPath, kStopPath})
                m_server->setBehaviour(path, Behaviour::Reply);
            QTRY_COMPARE(m_vm->refreshesUnderWay(), 0);
        }
        // Loading the remembered user runs on its own and has to end before its view model is
        // destroyed with the registry.
        if (m_startVm)
            QTRY_VERIFY(m_startVm->hasLoadedSavedUser());
        // The window goes first, as its QML is bound to the view models. Clearing the registry
        // then destroys the API before the network manager it was made with.
        m_screen.reset();
        ServiceRegistry::instance().clear();
        m_vm = nullptr;
        m_startVm = nullptr;
        m_nam.reset();
        m_server.reset();
        Console::setSink({});
    }

    void firstFrameBeforeAnyReply()
    {
        serve({});
        // With every reply held back, the screen can show nothing but the view model's starting
        // values.
        for (const QByteArray &path : {kStatusPath, kSelfPath, kClientInfoPath})
            m_server->setBehaviour(path, Behaviour::Hold);
        // One refresh only: with the usual period every tick asks again while the first waits.
        showDashboard(1h);
        QTRY_COMPARE(m_server->requestCount(kStatusPath), 1);
        QVERIFY(m_vm->isRefreshing());
        QVERIFY2(itemWithText(QStringLiteral("Access Code: loading")),
            qPrintable(m_screen->shownTexts()));
        QVERIFY(itemWithText(QStringLiteral("Connection Status: -1")));
        QVERIFY(itemWithText(QStringLiteral("Info")));
        QVERIFY(itemWithText(QStringLiteral("Client List")));
        QVERIFY(itemWithText(QStringLiteral("Client ID")));
        QVERIFY(itemWithText(QStringLiteral("Count")));
        QVERIFY(itemWithText(QStringLiteral("Logout")));
        QVERIFY(itemWithText(QStringLiteral("Exit App")));
        QCOMPARE(listView()->property("count").toInt(), 0);
        // Screen readers get the same texts.
        QCOMPARE(item(QStringLiteral("accessCodeText"))->property("text").toString(),
            u"Access Code: loading");
        // Null if the item is not exposed to accessibility. The name is what a screen reader
        // speaks, so it has to carry the value and not just a label.
        QAccessibleInterface *status
            = QAccessible::queryAccessibleInterface(item(QStringLiteral("statusText")));
        QVERIFY(status);
        QCOMPARE(status->text(QAccessible::Name), u"Connection Status: -1");
    }

    void layout()
    {
        serve(manyClients(3));
        showDashboard();
        QTRY_COMPARE(listView()->property("count").toInt(), 3);
        // A missing item gives (-1, -1), so the comparison fails with a readable value instead of
        // dereferencing null.
        const auto top = [this](const char *name) {
            QQuickItem *i = item(QString::fromLatin1(name));
            return i ? i->mapToScene(QPointF(0, 0)) : QPointF(-1, -1);
        };
        QCOMPARE(top("infoTitle"), QPointF(20, 20));
        QQuickItem *box = item(QStringLiteral("accessCodeBox"));
        // The window's width less a margin of 20 on each side.
        QCOMPARE(box->width(), window()->width() - 40.0);
        QCOMPARE(box->property("color").value<QColor>(), QColor(0xFF, 0xFF, 0xFF));
        QCOMPARE(box->property("radius").toReal(), 10.0);
        QCOMPARE(top("accessCodeText"), top("accessCodeBox") + QPointF(10, 10));
        QQuickItem *title = item(QStringLiteral("infoTitle"));
        QCOMPARE(title->property("font").value<QFont>().pixelSize(), 24);
        QCOMPARE(title->property("font").value<QFont>().weight(), QFont::Bold);
        // Each vertical position is measured from the bottom of the item above, so the checks pin
        // the gaps and not the text heights, which depend on the installed fonts.
        QCOMPARE(top("accessCodeBox").y(), title->mapToScene(QPointF(0, title->height())).y() + 20);
        QQuickItem *statusBox = item(QStringLiteral("statusBox"));
        QCOMPARE(top("statusBox").y(), top("accessCodeBox").y() + box->height() + 10);
        QCOMPARE(top("clientListTitle").y(), top("statusBox").y() + statusBox->height() + 40);
        // Header cells: bold body text, the count cell 80 px wide.
        const QFont body = item(QStringLiteral("statusText"))->property("font").value<QFont>();
        for (const char *name : {"clientIdHeader", "countHeader"}) {
            const QFont font = item(QString::fromLatin1(name))->property("font").value<QFont>();
            QCOMPARE(font.weight(), QFont::Bold);
            QCOMPARE(font.pixelSize(), body.pixelSize());
            QCOMPARE(font.family(), body.family());
        }
        QCOMPARE(body.pixelSize(), 14);
        QCOMPARE(item(QStringLiteral("countHeader"))->width(), 80.0);
        QQuickItem *header = item(QStringLiteral("clientHeaderBox"));
        QCOMPARE(top("clientListView").y(), top("clientHeaderBox").y() + header->height() + 10);

        QQuickItem *logout = item(QStringLiteral("logoutButton"));
        QQuickItem *exit = item(QStringLiteral("exitButton"));
        // Together with the checks below this fixes the width: two equal buttons, margins of 20
        // and a gap of 20, so each is (window width - 60) / 2. A window 800 wide would give 370.
        QCOMPARE(logout->width(), exit->width());
        QCOMPARE(top("logoutButton").x(), 20.0);
        QCOMPARE(top("exitButton").x(), 20.0 + logout->width() + 20);
        QCOMPARE(top("exitButton").x() + exit->width(), window()->width() - 20.0);
        QCOMPARE(top("logoutButton").y() + logout->height(), window()->height() - 20.0);
        // The list takes whatever height is left between its header and the buttons.
        QCOMPARE(top("logoutButton").y(), top("clientListView").y() + listView()->height() + 20);

        // Row: 10 px padding, the count in an 80 px slot at the end.
        // On a busy machine the delegate may be built a little later than the model row.
        QQuickItem *row = nullptr;
        QTRY_VERIFY(QMetaObject::invokeMethod(
                        listView(), "itemAtIndex", Q_RETURN_ARG(QQuickItem *, row), Q_ARG(int, 0))
            && row);
        auto *id = row->findChild<QQuickItem *>(QStringLiteral("clientIdText"));
        auto *count = row->findChild<QQuickItem *>(QStringLiteral("countText"));
        QCOMPARE(id->mapToItem(row, QPointF(0, 0)), QPointF(10, 10));
        QCOMPARE(count->width(), 80.0);
        QCOMPARE(count->mapToItem(row, QPointF(count->width(), 0)).x(), row->width() - 10);
        // The ID fills the rest of the row: 10 of padding, the ID, a gap of 10, the count's 80 and
        // 10 of padding. In a row 400 wide the ID would get 290.
        QCOMPARE(count->mapToItem(row, QPointF(0, 0)).x(),
            id->mapToItem(row, QPointF(id->width(), 0)).x() + 10);
    }

    void rowsInReplyOrder()
    {
        // The order is neither alphabetical nor by count, so sorting anywhere on the way would
        // show. The negative count has to pass through unchanged.
        const ClientMap clients {{QStringLiteral("zeta"), 1}, {QStringLiteral("alpha"), 22},
            {QStringLiteral("mid"), -3}};
        serve(clients);
        showDashboard();
        QTRY_COMPARE(shownRows(), (QStringList {"zeta=1", "alpha=22", "mid=-3"}));
        QTRY_VERIFY(itemWithText(QStringLiteral("Access Code: peer-self")));
        QVERIFY(itemWithText(QStringLiteral("Connection Status: 3")));
        QQuickItem *row = nullptr;
        QMetaObject::invokeMethod(
            listView(), "itemAtIndex", Q_RETURN_ARG(QQuickItem *, row), Q_ARG(int, 1));
        QAccessibleInterface *a = QAccessible::queryAccessibleInterface(row);
        QVERIFY(a);
        // The row is announced as one sentence, with the column titles in it, since the header
        // cells are separate items.
        QCOMPARE(a->text(QAccessible::Name), u"Client ID alpha, Count 22");

        // The next reply's order and content replace the rows.
        m_server->setJson(kClientInfoPath,
            CannedReply::clients({{QStringLiteral("mid"), 4}, {QStringLiteral("new"), 0}}));
        // One update covers three cases: zeta and alpha vanish, mid stays with a new count, and a
        // client with a count of 0 still gets its row.
        QTRY_COMPARE(shownRows(), (QStringList {"mid=4", "new=0"}));
        m_server->setJson(kClientInfoPath, CannedReply::clients({}));
        QTRY_COMPARE(listView()->property("count").toInt(), 0);
        // The header is not part of the list's rows, so it stays when the list is empty.
        QVERIFY(itemWithText(QStringLiteral("Client ID")));
    }

    // 500 rows scroll inside the list; the rest stays; a refresh keeps the scroll position and
    // a row's text selection.
    void longListScrollsAndKeepsItsPlace()
    {
        serve(manyClients(500));
        showDashboard();
        QQuickItem *list = listView();
        QTRY_COMPARE(list->property("count").toInt(), 500);
        // The content has to be far taller than the list, or the wheel steps below could not
        // scroll it far enough.
        QTRY_VERIFY(list->property("contentHeight").toReal() > list->height() * 10);

        // Everything around the list; the positions are recorded before scrolling and compared
        // after it and again after the refreshes.
        QStringList fixed {"infoTitle", "accessCodeBox", "statusBox", "clientListTitle",
            "clientHeaderBox", "logoutButton", "exitButton"};
        QHash<QString, QPointF> before;
        for (const QString &name : fixed)
            before.insert(name, item(name)->mapToScene(QPointF(0, 0)));

        // Lazily built: far fewer delegates than rows.
        int delegates = 0;
        for (QObject *o : m_screen->allObjects())
            delegates += o->objectName() == u"clientRow" ? 1 : 0;
        // Building a delegate for each of the 500 rows would make every refresh costly. The limit
        // is generous, as the number built depends on the window's height.
        QVERIFY2(delegates < 100, qPrintable(QString::number(delegates)));

        // Scroll by the wheel, as a user would.
        const QPointF inside = list->mapToScene(QPointF(list->width() / 2, list->height() / 2));
        // Flickable ignores wheel steps that come without time between them.
        for (int i = 0; i < 10; ++i) {
            // An angle of -120 is one notch of a common mouse wheel, turned towards the user,
            // which scrolls down.
            QWheelEvent wheel(inside, window()->mapToGlobal(inside), QPoint(), QPoint(0, -120),
                Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
            wheel.setTimestamp(quint64(QDateTime::currentMSecsSinceEpoch()));
            QCoreApplication::sendEvent(window(), &wheel);
            QTest::qWait(20);
        }
        QTRY_VERIFY(list->property("contentY").toReal() > 100);
        // The list glides on after the last wheel step. The position recorded below is later
        // compared exactly, so the movement has to be over first.
        QTRY_VERIFY(!list->property("moving").toBool());
        for (const QString &name : fixed)
            QCOMPARE(item(name)->mapToScene(QPointF(0, 0)), before.value(name));

        // Select part of a visible row's ID.
        const qreal scrolled = list->property("contentY").toReal();
        QQuickItem *row = nullptr;
        int firstVisible = -1;
        // indexAt takes content coordinates, so the scroll offset is added to reach a point 30
        // pixels below the visible top. It answers -1 between rows; demanding more than 0 also
        // makes sure that row 0 has been scrolled away.
        QMetaObject::invokeMethod(list, "indexAt", Q_RETURN_ARG(int, firstVisible),
            Q_ARG(qreal, 10), Q_ARG(qreal, scrolled + 30));
        QVERIFY(firstVisible > 0);
        QMetaObject::invokeMethod(
            list, "itemAtIndex", Q_RETURN_ARG(QQuickItem *, row), Q_ARG(int, firstVisible));
        QVERIFY(row);
        // Becomes null if the delegate is destroyed, which is how the check after the refreshes
        // can tell that the row was kept and not built anew.
        QPointer<QQuickItem> idText = row->findChild<QQuickItem *>(QStringLiteral("clientIdText"));
        // Characters 0 to 5 of an ID such as client-0012, which is "client".
        QVERIFY(QMetaObject::invokeMethod(idText, "select", Q_ARG(int, 0), Q_ARG(int, 6)));
        QCOMPARE(idText->property("selectedText").toString(), u"client");

        // Two more refreshes, with new counts.
        m_server->setJson(kClientInfoPath, CannedReply::clients(manyClients(500, 1000)));
        const int asked = m_server->requestCount(kClientInfoPath);
        QTRY_VERIFY(m_server->requestCount(kClientInfoPath) >= asked + 2);
        // A request that has arrived does not mean its reply is shown, so the new text is awaited
        // as well: row 12 would read client-0012=1012.
        QTRY_COMPARE(rowText(firstVisible),
            QStringLiteral("client-%1=%2")
                .arg(firstVisible, 4, 10, QLatin1Char('0'))
                .arg(1000 + firstVisible));
        // An exact comparison, as nobody scrolled in between; a model reset would have sent the
        // list back to the top and dropped the selection.
        QCOMPARE(list->property("contentY").toReal(), scrolled);
        QVERIFY(idText);
        QCOMPARE(idText->property("selectedText").toString(), u"client");
        for (const QString &name : fixed)
            QCOMPARE(item(name)->mapToScene(QPointF(0, 0)), before.value(name));
    }

    void confirmationDialogsCancel_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("dialog");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("how");

        const QString logoutText = QStringLiteral("Are you sure you want to logout the app?");
        const QString exitText = QStringLiteral("Are you sure you want to exit the app?");
        // Three ways to dismiss for each of the two dialogs, six rows in all.
        for (const QString &how :
            {QStringLiteral("cancel"), QStringLiteral("outside"), QStringLiteral("escape")}) {
            QTest::addRow("logout, %s", qPrintable(how)) << "logoutButton"
                                                         << "logoutConfirmationDialog"
                                                         << "Confirm Logout" << logoutText << how;
            QTest::addRow("exit, %s", qPrintable(how)) << "exitButton"
                                                       << "exitConfirmationDialog"
                                                       << "Confirm Exit" << exitText << how;
        }
    }

    void confirmationDialogsCancel()
    {
        QFETCH(QString, button);
        QFETCH(QString, dialog);
        QFETCH(QString, title);
        QFETCH(QString, text);
        QFETCH(QString, how);
        serve(manyClients(2));
        showDashboard();
        click(item(button));
        QTRY_VERIFY(isOpen(dialog));
        QCOMPARE(find(dialog)->property("title").toString(), title);
        QCOMPARE(find(dialog)->property("text").toString(), text);
        // The properties above show what the dialog was given; these two lines check that the
        // texts are really visible on the screen.
        QVERIFY(itemWithText(title));
        QVERIFY(itemWithText(text));
        const QString prefix
            = dialog.startsWith(u"logout") ? QStringLiteral("logout") : QStringLiteral("exit");
        QVERIFY(itemWithText(QStringLiteral("Cancel")));
        QVERIFY(
            itemWithText(prefix == u"logout" ? QStringLiteral("Logout") : QStringLiteral("Exit")));

        if (how == u"cancel")
            click(item(prefix + QStringLiteral("CancelButton")));
        else if (how == u"outside")
            tapOutside();
        else
            QTest::keyClick(window(), Qt::Key_Escape);
        QTRY_VERIFY(isClosed(dialog));
        // Dismissing must leave no trace: no stop request, the same page and a refresh that goes
        // on.
        QCOMPARE(m_server->requestCount(kStopPath), 0);
        QCOMPARE(qvariant_cast<QObject *>(navigator()->property("currentItem"))->objectName(),
            u"hostInfoPage");
        QVERIFY(m_vm->isRefreshing());
    }

    void keyboardReachesEveryButton()
    {
        serve(manyClients(2));
        showDashboard();
        // Keys reach the focused item of an active window, so tabbing before the window is active
        // would be lost.
        QTRY_VERIFY(window()->isActive());
        QSet<QString> reached;
        // The screen has three tab stops, so twelve steps go round several times and the starting
        // point does not matter.
        for (int i = 0; i < 12; ++i) {
            QTest::keyClick(window(), Qt::Key_Tab);
            if (QQuickItem *focus = window()->activeFocusItem())
                reached.insert(focus->objectName());
        }
        QVERIFY2(reached.contains(QStringLiteral("logoutButton"))
                && reached.contains(QStringLiteral("exitButton")),
            qPrintable(QStringList(reached.values()).join(',')));

        // Space on the focused Logout opens its dialog; Tab reaches both of its buttons.
        while (window()->activeFocusItem()->objectName() != u"logoutButton")
            QTest::keyClick(window(), Qt::Key_Tab);
        QTest::keyClick(window(), Qt::Key_Space);
        QTRY_VERIFY(isOpen(QStringLiteral("logoutConfirmationDialog")));
        // Emptied so that the names gathered on the dashboard cannot stand in for the dialog's
        // buttons.
        reached.clear();
        for (int i = 0; i < 6; ++i) {
            QTest::keyClick(window(), Qt::Key_Tab);
            if (QQuickItem *focus = window()->activeFocusItem())
                reached.insert(focus->objectName());
        }
        QVERIFY2(reached.contains(QStringLiteral("logoutCancelButton"))
                && reached.contains(QStringLiteral("logoutConfirmButton")),
            qPrintable(QStringList(reached.values()).join(',')));
        QTest::keyClick(window(), Qt::Key_Escape);
        QTRY_VERIFY(isClosed(QStringLiteral("logoutConfirmationDialog")));

        click(item(QStringLiteral("exitButton")));
        QTRY_VERIFY(isOpen(QStringLiteral("exitConfirmationDialog")));
        reached.clear();
        for (int i = 0; i < 6; ++i) {
            QTest::keyClick(window(), Qt::Key_Tab);
            if (QQuickItem *focus = window()->activeFocusItem())
                reached.insert(focus->objectName());
        }
        QVERIFY2(reached.contains(QStringLiteral("exitCancelButton"))
                && reached.contains(QStringLiteral("exitConfirmButton")),
            qPrintable(QStringList(reached.values()).join(',')));
    }

    // Tab goes through the screen in reading order, round and round; the access code can be
    // reached to select and copy it, and shows that it has the keyboard.
    void tabOrderFollowsTheLayout()
    {
        serve(manyClients(2));
        showDashboard();
        QTRY_VERIFY(window()->isActive());
        QTRY_VERIFY(itemWithText(QStringLiteral("Access Code: peer-self")));
        // The first name is repeated at the end: the fourth Tab has to wrap from the last button
        // back to the access code.
        const QStringList order {QStringLiteral("accessCodeText"), QStringLiteral("logoutButton"),
            QStringLiteral("exitButton"), QStringLiteral("accessCodeText")};
        QStringList reached;
        for (int i = 0; i < order.size(); ++i) {
            QTest::keyClick(window(), Qt::Key_Tab);
            QQuickItem *focus = window()->activeFocusItem();
            reached << (focus ? focus->objectName() : QString());
        }
        QCOMPARE(reached, order);
        // The border is a grouped property and so an object of its own, whose width is read in a
        // second step. It is 2 with the keyboard focus and 0 without, as checked again after the
        // focus has moved on.
        QCOMPARE(item(QStringLiteral("accessCodeBox"))
                     ->property("border")
                     .value<QObject *>()
                     ->property("width")
                     .toInt(),
            2);
        // Select all and the selection is the whole line.
        QTest::keyClick(window(), Qt::Key_A, Qt::ControlModifier);
        QCOMPARE(item(QStringLiteral("accessCodeText"))->property("selectedText").toString(),
            QStringLiteral("Access Code: peer-self"));
        // Going backwards from the first stop wraps round to the last one.
        QTest::keyClick(window(), Qt::Key_Backtab);
        QCOMPARE(window()->activeFocusItem()->objectName(), QStringLiteral("exitButton"));
        QCOMPARE(item(QStringLiteral("accessCodeBox"))
                     ->property("border")
                     .value<QObject *>()
                     ->property("width")
                     .toInt(),
            0);
    }

    // Escape closes either confirmation dialog, and the keyboard is back on the button that
    // opened it.
    void escapeClosesADialog_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("dialog");
        QTest::newRow("logout") << QStringLiteral("logoutButton")
                                << QStringLiteral("logoutConfirmationDialog");
        QTest::newRow("exit") << QStringLiteral("exitButton")
                              << QStringLiteral("exitConfirmationDialog");
    }

    void escapeClosesADialog()
    {
        QFETCH(QString, button);
        QFETCH(QString, dialog);
        serve(manyClients(2));
        showDashboard();
        QTRY_VERIFY(window()->isActive());
        // There may be no focused item before the first Tab, hence the null check. The loop relies
        // on the button being a tab stop, which the tests above establish.
        while (!window()->activeFocusItem() || window()->activeFocusItem()->objectName() != button)
            QTest::keyClick(window(), Qt::Key_Tab);
        // Opened by key, so the button holds the focus at that moment and there is a definite
        // place for it to return to.
        QTest::keyClick(window(), Qt::Key_Space);
        QTRY_VERIFY(isOpen(dialog));
        QTest::keyClick(window(), Qt::Key_Escape);
        QTRY_VERIFY(isClosed(dialog));
        QCOMPARE(m_server->requestCount(kStopPath), 0);
        QTRY_COMPARE(window()->activeFocusItem()->objectName(), button);
        QVERIFY(m_vm->isRefreshing());
    }

    // A stop reply without "data" does not fit its record: the logout fails.
    void failedLogout()
    {
        serve(manyClients(2));
        m_server->setJson(kStopPath, R"({"code":2000,"message":"ok"})");
        // Holding the reply keeps the logout pending, so the progress dialog stays up long enough
        // to be examined. The reply set above is sent once the behaviour changes.
        m_server->setBehaviour(kStopPath, Behaviour::Hold);
        showDashboard();
        QTRY_VERIFY(itemWithText(QStringLiteral("Access Code: peer-self")));
        click(item(QStringLiteral("logoutButton")));
        QTRY_VERIFY(isOpen(QStringLiteral("logoutConfirmationDialog")));
        click(item(QStringLiteral("logoutConfirmButton")));
        QTRY_COMPARE(m_server->requestCount(kStopPath), 1);
        QTRY_VERIFY(isOpen(QStringLiteral("waitingDialog")));
        QVERIFY(itemWithText(QStringLiteral("Waiting...")));
        QVERIFY(isOpen(QStringLiteral("logoutConfirmationDialog")));

        // The progress dialog cannot be dismissed, and it shields the confirmation beneath.
        tapOutside();
        QTest::keyClick(window(), Qt::Key_Escape);
        // That something does not happen cannot be polled for. The pause gives a wrongly accepted
        // click or key time to close a dialog before the checks.
        QTest::qWait(200);
        QVERIFY(isOpen(QStringLiteral("waitingDialog")));
        QVERIFY(isOpen(QStringLiteral("logoutConfirmationDialog")));

        // The screen beneath goes on updating.
        m_server->setJson(
            kSelfPath, R"({"code":2000,"message":"ok","data":{"selfPeerID":"peer-later"}})");
        QTRY_VERIFY(itemWithText(QStringLiteral("Access Code: peer-later")));

        // The expected text: the decoding failure as the API itself raises it.
        QString decoding;
        {
            // A second API object gets the same reply and yields the failure's wording, so the
            // test does not have to copy a text that the JSON decoding produces.
            const auto direct = makeHostApi(m_nam.get(), m_server->baseUrl());
            m_server->setBehaviour(kStopPath, Behaviour::Reply);
            // Releasing the reply also lets the logout on the screen finish; once the progress
            // dialog is gone, the direct call cannot be mixed up with it.
            QTRY_VERIFY(isClosed(QStringLiteral("waitingDialog")));
            const auto outcome = runSettled(direct->stopHost());
            // The API object has to outlive the task it started, so the block is left after the
            // task has ended.
            QTRY_VERIFY(outcome->done);
            decoding = outcome->failure.value_or(QString());
        }
        QVERIFY(!decoding.isEmpty());
        QTRY_VERIFY2(
            itemWithText(QStringLiteral("Error: ") + decoding), qPrintable(m_screen->shownTexts()));
        // The failure is shown inside the dialog, which stays open so the user can try again or
        // cancel.
        QVERIFY(isOpen(QStringLiteral("logoutConfirmationDialog")));
        QCOMPARE(qvariant_cast<QObject *>(navigator()->property("currentItem"))->objectName(),
            u"hostInfoPage");
        QVERIFY(m_vm->isRefreshing());
        const int asked = m_server->requestCount(kStatusPath);
        // At least two more requests are wanted, since a single one might belong to a refresh that
        // was already running.
        QTRY_VERIFY(m_server->requestCount(kStatusPath) > asked + 1);
        // The user can still cancel.
        click(item(QStringLiteral("logoutCancelButton")));
        QTRY_VERIFY(isClosed(QStringLiteral("logoutConfirmationDialog")));
    }

    void refusedLogoutShowsTheReplyMessage()
    {
        serve(manyClients(2));
        // This reply fits its record, unlike the one in failedLogout, but its code is not 2000. So
        // the server's own message is shown, behind the prefixes for the exception and the failed
        // step.
        m_server->setJson(kStopPath, R"({"code":5002,"message":"host busy","data":{}})");
        showDashboard();
        click(item(QStringLiteral("logoutButton")));
        QTRY_VERIFY(isOpen(QStringLiteral("logoutConfirmationDialog")));
        click(item(QStringLiteral("logoutConfirmButton")));
        QTRY_VERIFY(
            itemWithText(QStringLiteral("Error: Exception: Failed to stop host: host busy")));
        QTRY_VERIFY(isClosed(QStringLiteral("waitingDialog")));
        QVERIFY(isOpen(QStringLiteral("logoutConfirmationDialog")));
        QVERIFY(m_vm->isRefreshing());
    }

    void successfulLogout()
    {
        serve(manyClients(2));
        m_server->setBehaviour(kStopPath, Behaviour::Hold);
        showDashboard();
        // Taken before the logout, so the test can see that the page object itself is destroyed
        // and not merely hidden.
        QPointer<QObject> page = find(QStringLiteral("hostInfoPage"));
        click(item(QStringLiteral("logoutButton")));
        QTRY_VERIFY(isOpen(QStringLiteral("logoutConfirmationDialog")));
        click(item(QStringLiteral("logoutConfirmButton")));
        QTRY_VERIFY(isOpen(QStringLiteral("waitingDialog")));
        m_server->setBehaviour(kStopPath, Behaviour::Reply);

        QTRY_COMPARE(qvariant_cast<QObject *>(navigator()->property("currentItem"))->objectName(),
            u"hostStartView");
        // The start page replaces the dashboard instead of being put on top of it, so there is no
        // way back to a logged out page.
        QCOMPARE(navigator()->property("depth").toInt(), 1);
        QVERIFY(item(QStringLiteral("startButton")));
        QVERIFY(!m_vm->isRefreshing());
        QTRY_VERIFY(!page);
        // The dialog may have been destroyed together with its page or may still exist closed;
        // both are fine.
        QVERIFY(!find(QStringLiteral("logoutConfirmationDialog"))
            || isClosed(QStringLiteral("logoutConfirmationDialog")));
        // A refresh begun before the logout may still send requests, so it has to end before the
        // requests are counted.
        QTRY_COMPARE(m_vm->refreshesUnderWay(), 0);
        const int asked = m_server->requestCount(kStatusPath);
        // Four periods, 400 ms here: a repetition that was still alive would have asked again in
        // that time.
        QTest::qWait(int(m_vm->refreshPeriod().count()) * 4);
        QCOMPARE(m_server->requestCount(kStatusPath), asked);
        // The values stay for the next dashboard.
        QCOMPARE(m_vm->selfPeerID(), u"peer-self");
    }

    // "Exit" ends the process with exit code 0 at once: run in a child process of this test.
    void exitEndsTheApp()
    {
        // The child runs exitChild alone, with the variable set. The marker lets an end after the
        // click on Exit be told from one during the preparation.
        ExitChild::expectEndsAfter("exitChild", kExitChildVariable, kExitMarker);
    }

    void exitChild()
    {
        // In a normal run this function is called like any other test and has to skip itself, or
        // its click would end the whole test process.
        if (!qEnvironmentVariableIsSet(kExitChildVariable))
            QSKIP("runs only as the child of exitEndsTheApp");
        serve(manyClients(2));
        showDashboard();
        click(item(QStringLiteral("exitButton")));
        QTRY_VERIFY(isOpen(QStringLiteral("exitConfirmationDialog")));
        std::printf("%s\n", kExitMarker);
        // Output to a pipe is buffered, and a process that ends abruptly may not write it out, so
        // the marker is flushed before the click.
        std::fflush(stdout);
        click(item(QStringLiteral("exitConfirmButton")));
        // Normally the process is gone long before this wait is over; getting past it means that
        // Exit did not work.
        QTest::qWait(20000);
        QFAIL("the app did not end");
    }

    void screenshot()
    {
        serve({{QStringLiteral("laptop-7f3a"), 12}, {QStringLiteral("phone-19c2"), 3},
            {QStringLiteral("tablet-e004"), 1}, {QStringLiteral("desk-00b1"), 42}});
        showDashboard();
        QTRY_COMPARE(listView()->property("count").toInt(), 4);
        QTRY_VERIFY(itemWithText(QStringLiteral("Access Code: peer-self")));
        const QImage image = window()->grabWindow();
        QVERIFY(!image.isNull());
        // Drawn in device pixels: twice as many each way at a pixel ratio of 2.
        const qreal dpr = window()->devicePixelRatio();
        QCOMPARE(image.size(), window()->size() * dpr);
        QString dir = qEnvironmentVariable("VANTORELLE_SCREENSHOT_DIR");
        if (dir.isEmpty())
            dir = QStringLiteral("/tmp");
        QDir().mkpath(dir);
        const QString suffix = dpr == 1 ? QString() : QStringLiteral("@%1x").arg(dpr);
        QVERIFY(image.save(dir + QStringLiteral("/hostinfo_dashboard") + suffix + ".png"));
        click(item(QStringLiteral("logoutButton")));
        QTRY_VERIFY(isOpen(QStringLiteral("logoutConfirmationDialog")));
        QTest::qWait(400); // let the open transition finish for the picture
        QVERIFY(window()->grabWindow().save(
            dir + QStringLiteral("/hostinfo_logout_dialog") + suffix + ".png"));
    }
};

QTEST_MAIN(TestHostInfoScreen)
#include "tst_host_info_screen.moc"
