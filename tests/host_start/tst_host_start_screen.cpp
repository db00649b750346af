// HostStartView in a real (offscreen) window: a harness like MyApp, an ApplicationWindow with a
// navigator and a snack-bar host, the view model from the registry, a scripted backend.

#include "user_store_fixture.h"
#include "window_harness.h"

#include "api/host_api.h"
#include "api/transport_error.h"
#include "platform/runtime/service_registry.h"
#include "screens/host_info_view_model.h"
#include "screens/host_start_view_model.h"
#include "scripted_server.h"

#include <QAccessible>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QNetworkAccessManager>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>
#include <memory>

// Works the start page with real mouse and key events and checks what is shown, what the view
// model holds and which requests arrive. init sets the server's replies; openScreen then registers
// the services, waits for the restore, and builds and shows the window. From there items are
// looked up by objectName under the navigator's current page, so a lookup follows page changes.
// The outcome of a start comes back through the event loop as a new page or a snack-bar text,
// which is why results are polled with the QTRY macros. Tests that need stored values or another
// reply set them up before opening the screen.
Q_IMPORT_QML_PLUGIN(VantorellePlugin)

using namespace UserStore;

namespace {

// The same text is expected whether one field or all three are empty, and whether the start came
// from a click, Enter or Space.
const QString kMissingInput = QStringLiteral(
    "Error: Exception: Please enter your Access Code, Password and Authorization.");

// Depth-first search through the visual children, root included; the first match wins. A null root
// gives null, so a lookup on a page that is no longer current comes back empty instead of
// crashing.
QQuickItem *findItem(QQuickItem *root, const QString &name)
{
    if (!root)
        return nullptr;
    if (root->objectName() == name)
        return root;
    const QList<QQuickItem *> children = root->childItems();
    for (QQuickItem *child : children) {
        if (QQuickItem *found = findItem(child, name))
            return found;
    }
    return nullptr;
}

// The visible texts under root, in tree order.
void collectVisibleTexts(QQuickItem *root, QStringList &out)
{
    // Opacity is not inherited as a value: a child of a fully faded item still reports its own
    // opacity of 1. Stopping here drops the whole subtree, so a faded-out snack bar counts as
    // gone.
    if (!root || !root->isVisible() || root->opacity() <= 0)
        return;
    // QQuickText is a private Qt class, so it is recognised by its class name; types derived from
    // it match too.
    if (root->inherits("QQuickText")) {
        const QString text = root->property("text").toString();
        if (!text.isEmpty())
            out.append(text);
    }
    const QList<QQuickItem *> children = root->childItems();
    for (QQuickItem *child : children)
        collectVisibleTexts(child, out);
}

// Scene coordinates are also the window coordinates that QTest::mouseClick expects.
QPoint centreOf(QQuickItem *item)
{
    return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
}

// Puts items with different parents into one coordinate system, so that their edges can be
// compared directly.
QRectF sceneRect(QQuickItem *item)
{
    return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
}

} // namespace

// Tests open the screen themselves instead of leaving it to init, because several must first seed
// stored values, and one has to look at the page before the restore is over.
class TestHostStartScreen : public QObject
{
    Q_OBJECT

    QTemporaryDir m_config;
    std::unique_ptr<QNetworkAccessManager> m_nam;
    std::unique_ptr<ScriptedServer> m_server;
    std::unique_ptr<WindowHarness> m_screen;
    // Not owned: the registry holds the view model, and this pointer is good only until cleanup
    // clears the registry.
    HostStartViewModel *m_vm = nullptr;

    void registerServices()
    {
        auto &registry = ServiceRegistry::instance();
        registry.registerService<HostApi>(makeHostApi(m_nam.get(), m_server->baseUrl()));
        m_vm = &registry.registerService(std::make_unique<HostStartViewModel>());
        // The page a successful start leads to needs its own view model, as in the app.
        registry.registerService(
            std::make_unique<HostInfoViewModel>(HostInfoViewModel::kRefreshPeriod));
    }

    QQuickWindow *window() const { return m_screen->window(); }

    // Builds the window at once, without running the event loop.
    bool createWindow()
    {
        m_screen = std::make_unique<WindowHarness>();
        return m_screen->build(WindowHarness::kHostStartView);
    }

    bool showWindow() { return m_screen->show(true); }

    // The window with the view model's restore already over.
    void openScreen()
    {
        registerServices();
        // The restore may end before or after this point. The spy is connected before the flag is
        // read, so a restore ending later is caught by the signal and one already over by the
        // flag.
        QSignalSpy loaded(m_vm, &HostStartViewModel::savedUserLoaded);
        QVERIFY(m_vm->hasLoadedSavedUser() || loaded.wait(20000));
        QVERIFY(createWindow());
        QVERIFY(showWindow());
        QVERIFY(page());
    }

    QQuickItem *navigator() const { return qobject_cast<QQuickItem *>(m_screen->navigator()); }
    QQuickItem *snackBarHost() const
    {
        return qobject_cast<QQuickItem *>(m_screen->snackBarHost());
    }
    QQuickItem *currentPage() const
    {
        return qvariant_cast<QQuickItem *>(navigator()->property("currentItem"));
    }
    QQuickItem *page() const
    {
        // Gives null as soon as another page is current, so QVERIFY(page()) also checks that the
        // start page is still the one on show.
        QQuickItem *p = currentPage();
        return p && p->objectName() == QLatin1String("hostStartView") ? p : nullptr;
    }
    QQuickItem *item(const char *name) const { return findItem(page(), QString::fromLatin1(name)); }
    QObject *progressDialog() const
    {
        // The dialog is looked for among the page's QObject children, at any depth, and not with
        // findItem, which walks visual items only.
        return page() ? page()->findChild<QObject *>(QStringLiteral("startingDialog")) : nullptr;
    }
    bool dialogOpen() const
    {
        // A missing dialog counts as closed, so this can also be asked after the start page has
        // been replaced.
        QObject *d = progressDialog();
        return d && d->property("visible").toBool();
    }
    // The item is used without a null check, here and in boxChecked: the start page must be
    // current and the name must exist.
    QString fieldText(const char *name) const { return item(name)->property("text").toString(); }
    bool boxChecked() const { return item("rememberBox")->property("checked").toBool(); }
    QStringList snackBarTexts() const
    {
        // The list is empty while no bar shows. Comparing it with a one-element list therefore
        // also proves that no second text is visible beside the expected one.
        QStringList texts;
        collectVisibleTexts(snackBarHost(), texts);
        return texts;
    }

    void click(QQuickItem *target)
    {
        QVERIFY(target);
        // The event goes to the window at that position, so it reaches whatever lies on top there,
        // which may be a dialog's barrier instead of the target.
        QTest::mouseClick(window(), Qt::LeftButton, {}, centreOf(target));
    }

    void typeInto(const char *name, const QString &text)
    {
        click(item(name));
        // Key events go to the item with active focus, so typing before the click has taken effect
        // would put the first letters elsewhere.
        QTRY_VERIFY(item(name)->hasActiveFocus());
        // Each character is sent as one Latin-1 key press; text outside Latin-1 cannot be entered
        // this way.
        for (QChar c : text)
            QTest::keyClick(window(), c.toLatin1());
    }

    // The named control (or the control that holds the focused part of it) has the focus.
    QString focusedControl() const
    {
        for (QQuickItem *i = window()->activeFocusItem(); i; i = i->parentItem()) {
            if (!i->objectName().isEmpty())
                return i->objectName();
        }
        // Reached when nothing has the focus, or when neither the focused item nor an ancestor has
        // a name.
        return {};
    }

    // Keeps a picture where the test command asks for them.
    static void keepShot(const QImage &shot, const QString &name)
    {
        // Unset and empty are treated alike: no picture is written.
        const QString dir = qEnvironmentVariable("VANTORELLE_SCREENSHOT_DIR");
        if (dir.isEmpty())
            return;
        QDir().mkpath(dir);
        QVERIFY(shot.save(dir + QLatin1Char('/') + name));
        qInfo("screenshot: %s/%s", qPrintable(dir), qPrintable(name));
    }

    // All three values are non-empty, so a start gets past the input check and reaches the server.
    // Other tests compare against these exact texts, and the three characters of "pw1" are what
    // the bullet count relies on.
    void fillForm()
    {
        typeInto("accountField", QStringLiteral("kim"));
        typeInto("passwordField", QStringLiteral("pw1"));
        typeInto("pairingCodeField", QStringLiteral("code9"));
    }

private slots:
    void initTestCase()
    {
        isolatePreferences(m_config);
        // Unlike the test without a keyring, this one seeds secrets and expects to read them back,
        // so it needs a session bus with a credential storage behind it.
        QVERIFY2(qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS"),
            "run through scripts/test.sh (D-Bus session with gnome-keyring)");
    }

    void init()
    {
        // Runs before a view model exists, so that no restore can pick up values left by the
        // previous test.
        clear();
        m_nam = std::make_unique<QNetworkAccessManager>();
        m_server = std::make_unique<ScriptedServer>();
        QVERIFY(m_server->isListening());
        // The outcome is carried by the code inside the JSON: 2000 counts as started, while the
        // 4003 and 5000 used further down count as failures whose message is shown.
        m_server->setJson("/host/start", R"({"code":2000,"message":"started","data":{}})");
        // These three replies are for the host info page, which opens after a successful start.
        m_server->setJson("/host/status", R"({"code":2000,"message":"ok","data":{"status":1}})");
        m_server->setJson(
            "/host/self", R"({"code":2000,"message":"ok","data":{"selfPeerID":"me"}})");
        m_server->setJson(
            "/host/clientInfo", R"({"code":2000,"message":"ok","data":{"clients":{}}})");
    }

    void cleanup()
    {
        // The order matters. The window goes first, because its page uses the view model; the
        // registry follows and frees the view model and the HostApi; the server and the network
        // manager that the HostApi works with go last.
        m_screen.reset();
        ServiceRegistry::instance().clear();
        m_vm = nullptr;
        // A credential job left over from this test could otherwise write its value after the next
        // init has cleared the store.
        QVERIFY(CredentialStorage::waitForPendingJobs(QDeadlineTimer(20000)));
        m_server.reset();
        m_nam.reset();
    }

    void showsTheFormEmptyOnAFirstRun()
    {
        openScreen();
        QCOMPARE(fieldText("accountField"), QString());
        QCOMPARE(fieldText("passwordField"), QString());
        QCOMPARE(fieldText("pairingCodeField"), QString());
        QVERIFY(!boxChecked());
        QCOMPARE(item("accountField")->property("placeholderText").toString(),
            QStringLiteral("Please enter your Vantorelle Account"));
        QCOMPARE(item("passwordField")->property("placeholderText").toString(),
            QStringLiteral("Please enter your Vantorelle Password"));
        QCOMPARE(item("pairingCodeField")->property("placeholderText").toString(),
            QStringLiteral("Please enter your Pairing Code"));
        QCOMPARE(item("hostStartTitle")->property("text").toString(),
            QStringLiteral("Start Your Vantorelle Service"));
        QCOMPARE(item("rememberLabel")->property("text").toString(), QStringLiteral("Remember me"));
        QCOMPARE(item("startButton")->property("text").toString(), QStringLiteral("Start"));
    }

    void typingThenTickingKeepsTheTypedTexts()
    {
        openScreen();
        fillForm();
        // Typing alone copies nothing.
        QCOMPARE(m_vm->peerID(), QString());
        // The tick has to carry the three field texts along with the flag. If only the flag
        // changed, a form refreshed from the view model's still empty values would lose what was
        // typed.
        click(item("rememberBox"));
        QTRY_VERIFY(m_vm->rememberMe());
        QCOMPARE(m_vm->peerID(), QStringLiteral("kim"));
        QCOMPARE(m_vm->password(), QStringLiteral("pw1"));
        QCOMPARE(m_vm->authorization(), QStringLiteral("code9"));
        // Let the new rendering happen, then look again.
        QTest::qWait(50);
        QCOMPARE(fieldText("accountField"), QStringLiteral("kim"));
        QCOMPARE(fieldText("passwordField"), QStringLiteral("pw1"));
        QCOMPARE(fieldText("pairingCodeField"), QStringLiteral("code9"));
        QVERIFY(boxChecked());
        // Ticking stores nothing by itself.
        QCOMPARE(settings().value(kRememberMe), QVariant());
        // Secrets go through the credential job queue and not through QSettings, so both places
        // have to be looked at.
        QCOMPARE(CredentialStorage::pendingJobs(), 0);
    }

    void passwordIsObscuredTheOthersAreNot()
    {
        openScreen();
        fillForm();
        // displayText is what gets painted: three bullets for the three characters of "pw1". The
        // text property still holds the plain password, which is why fieldText can compare it
        // elsewhere.
        QCOMPARE(item("passwordField")->property("displayText").toString(),
            QStringLiteral("\u2022\u2022\u2022"));
        QCOMPARE(item("accountField")->property("displayText").toString(), QStringLiteral("kim"));
        QCOMPARE(
            item("pairingCodeField")->property("displayText").toString(), QStringLiteral("code9"));
    }

    void theLabelDoesNotToggleTheBox()
    {
        openScreen();
        click(item("rememberLabel"));
        // A fixed wait, since polling for "not checked" would succeed at once and miss a toggle
        // that came a moment later.
        QTest::qWait(50);
        QVERIFY(!boxChecked());
        QVERIFY(!m_vm->rememberMe());
    }

    void startWithAnEmptyFieldShowsTheSnackBar_data()
    {
        QTest::addColumn<QString>("account");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("pairingCode");
        QTest::newRow("all empty") << QString() << QString() << QString();
        // Only the last field is empty in this row, so an input check that looked at the first two
        // alone would be caught.
        QTest::newRow("pairing code empty")
            << QStringLiteral("kim") << QStringLiteral("pw1") << QString();
    }

    void startWithAnEmptyFieldShowsTheSnackBar()
    {
        QFETCH(QString, account);
        QFETCH(QString, password);
        QFETCH(QString, pairingCode);
        openScreen();
        if (!account.isEmpty())
            typeInto("accountField", account);
        if (!password.isEmpty())
            typeInto("passwordField", password);
        if (!pairingCode.isEmpty())
            typeInto("pairingCodeField", pairingCode);
        click(item("startButton"));
        QTRY_COMPARE(snackBarTexts(), QStringList {kMissingInput});
        QVERIFY(!dialogOpen());
        // Counts requests to every path, so the failure must have been decided before anything was
        // sent.
        QCOMPARE(m_server->requests().size(), 0);
        QVERIFY(page());
        QCOMPARE(fieldText("accountField"), account);
        QCOMPARE(fieldText("passwordField"), password);
    }

    // Tells a restarted timer from an inherited one. The first bar would go at 2000 ms and the
    // second failure is triggered at about 1500 ms. At 2300 ms the second bar is then only some
    // 800 ms old: it still shows if it has its own two seconds, and is gone if it took over the
    // first one's timer.
    void aSecondFailureGetsItsFullTwoSeconds()
    {
        m_server->setJson(
            "/host/start", R"({"code":4003,"message":"wrong pairing code","data":{}})");
        openScreen();
        QElapsedTimer sinceFirst;
        click(item("startButton"));
        QTRY_COMPARE(snackBarTexts(), QStringList {kMissingInput});
        sinceFirst.start();

        // The second failure comes while the first snack bar still shows.
        fillForm();
        // Typing has already used part of the time, so only the rest is waited for: after 400 ms
        // of typing, another 1100 ms.
        if (sinceFirst.elapsed() < 1500)
            QTest::qWait(int(1500 - sinceFirst.elapsed()));
        // The first bar must still be up here, or the two failures do not overlap and the test
        // shows nothing.
        QVERIFY(!snackBarTexts().isEmpty());
        click(item("startButton"));
        const QString second
            = QStringLiteral("Error: Exception: Failed to start host: wrong pairing code");
        QTRY_COMPARE(snackBarTexts(), QStringList {second});
        QElapsedTimer sinceSecond;
        sinceSecond.start();
        // The first click failed on the empty fields, so the single request belongs to the second.
        QCOMPARE(m_server->requestCount("/host/start"), 1);

        // Past the moment the first one would have gone, the second one still shows...
        if (sinceFirst.elapsed() < 2300)
            QTest::qWait(int(2300 - sinceFirst.elapsed()));
        // On a slow machine the second bar could be near its own end by now, and its absence would
        // prove nothing; the run then fails with that reason instead of a misleading text
        // comparison.
        QVERIFY2(sinceSecond.elapsed() < 1900, "the machine was too slow to tell the two apart");
        QCOMPARE(snackBarTexts(), QStringList {second});
        // ...and goes in the end.
        QTRY_VERIFY_WITH_TIMEOUT(snackBarTexts().isEmpty(), 10000);
    }

    void successReplacesThePage()
    {
        // Holding the reply back keeps the start unfinished for as long as the test needs to look
        // at the dialog.
        m_server->setBehaviour("/host/start", ScriptedServer::Behaviour::Hold);
        openScreen();
        fillForm();
        click(item("rememberBox"));
        click(item("startButton"));
        QTRY_COMPARE(m_server->requestCount("/host/start"), 1);
        QVERIFY(dialogOpen());
        // A QPointer turns null when its object is destroyed, which is how the test can see that
        // the old page is really gone.
        QPointer<QQuickItem> startPage = page();

        // Releases the held reply; the page change follows with no further input.
        m_server->setBehaviour("/host/start", ScriptedServer::Behaviour::Reply);
        QTRY_COMPARE(currentPage()->objectName(), QStringLiteral("hostInfoPage"));
        // Pushing the new page on top of the old one would give a depth of 2; a depth of 1 means
        // it was replaced.
        QCOMPARE(navigator()->property("depth").toInt(), 1);
        QTRY_VERIFY(!startPage); // nothing left to go back to
        QVERIFY(snackBarTexts().isEmpty());

        // Returning later (logout) shows what was copied in during this run.
        QVERIFY(m_screen->open(WindowHarness::kHostStartView, true));
        QTRY_VERIFY(page());
        // The first page instance has been destroyed, so these texts can only come from the view
        // model, which the registry has kept alive.
        QTRY_COMPARE(fieldText("accountField"), QStringLiteral("kim"));
        QCOMPARE(fieldText("passwordField"), QStringLiteral("pw1"));
        QCOMPARE(fieldText("pairingCodeField"), QStringLiteral("code9"));
        QVERIFY(boxChecked());
    }

    void theProgressDialogCannotBeDismissed()
    {
        m_server->setBehaviour("/host/start", ScriptedServer::Behaviour::Hold);
        openScreen();
        fillForm();
        click(item("startButton"));
        QTRY_VERIFY(dialogOpen());
        QTRY_COMPARE(m_server->requestCount("/host/start"), 1);
        QCOMPARE(progressDialog()->property("label").toString(), QStringLiteral("Starting..."));

        // Escape and a click outside are the two usual ways to close a popup; neither may work
        // while a start is running.
        QTest::keyClick(window(), Qt::Key_Escape);
        QTest::mouseClick(window(), Qt::LeftButton, {}, QPoint(5, 5));
        // The barrier also keeps the form from taking a second start.
        QTest::mouseClick(window(), Qt::LeftButton, {}, centreOf(item("startButton")));
        // Gives a wrongly accepted key or click time to show its effect before the state is
        // checked.
        QTest::qWait(100);
        QVERIFY(dialogOpen());
        QCOMPARE(m_server->requestCount("/host/start"), 1);

        // The new body is set before the hold is lifted, so that the request already waiting is
        // answered with the failure and not with the success from init.
        m_server->setJson("/host/start", R"({"code":5000,"message":"busy","data":{}})");
        m_server->setBehaviour("/host/start", ScriptedServer::Behaviour::Reply);
        QTRY_COMPARE(snackBarTexts(),
            QStringList {QStringLiteral("Error: Exception: Failed to start host: busy")});
        QVERIFY(!dialogOpen());
        QVERIFY(page());
        QCOMPARE(fieldText("accountField"), QStringLiteral("kim"));
    }

    void aTransportFailureShowsItsTextForm()
    {
        // The connection ends after the request without a reply, so there is no JSON code to judge
        // and the failure comes from the transport.
        m_server->setBehaviour("/host/start", ScriptedServer::Behaviour::CloseAfterRequest);
        openScreen();
        fillForm();
        click(item("startButton"));
        QTRY_VERIFY(!snackBarTexts().isEmpty());
        // Only the start is compared, because the rest of the text depends on the kind of network
        // error reported.
        QVERIFY2(snackBarTexts().constFirst().startsWith(QStringLiteral("Error: TransportError [")),
            qPrintable(snackBarTexts().constFirst()));
        QVERIFY(!dialogOpen());
    }

    void lateRestoredValuesReplaceWhatTheFieldsShow()
    {
        // The account and the flag are seeded as preferences and the two secrets as credentials;
        // the restore has to bring both together.
        seed({{kRememberMe, true}, {kPeerID, QStringLiteral("lee")}},
            {{kPassword, QStringLiteral("lee-pw")}, {kAuthorization, QStringLiteral("lee-code")}});
        registerServices();
        // The restore needs the event loop, so it cannot be over right after construction. If it
        // were, the late arrival tested here would not happen.
        QVERIFY(!m_vm->hasLoadedSavedUser());
        // The page is up before the restore has had a chance to run.
        QVERIFY(createWindow());
        QVERIFY(!m_vm->hasLoadedSavedUser());
        QVERIFY(page());
        QCOMPARE(fieldText("accountField"), QString());
        QVERIFY(!boxChecked());
        // Set directly, because the window is not shown yet and has no focused field to type into.
        // The restored "lee" must replace this text.
        item("accountField")->setProperty("text", QStringLiteral("typed early"));

        QVERIFY(showWindow());
        QTRY_VERIFY_WITH_TIMEOUT(m_vm->hasLoadedSavedUser(), 20000);
        QTRY_COMPARE(fieldText("accountField"), QStringLiteral("lee"));
        QTRY_COMPARE(fieldText("passwordField"), QStringLiteral("lee-pw"));
        QTRY_COMPARE(fieldText("pairingCodeField"), QStringLiteral("lee-code"));
        QVERIFY(boxChecked());
    }

    void keyboardReachesEveryControlInReadingOrder()
    {
        openScreen();
        click(item("accountField"));
        QTRY_COMPARE(focusedControl(), QStringLiteral("accountField"));
        // What four Tabs from the account field must reach, in turn. Each stop is polled before
        // the next key is sent, since an early Tab would set off from the wrong control.
        const QStringList order {QStringLiteral("passwordField"),
            QStringLiteral("pairingCodeField"), QStringLiteral("rememberBox"),
            QStringLiteral("startButton")};
        for (const QString &next : order) {
            QTest::keyClick(window(), Qt::Key_Tab);
            QTRY_COMPARE(focusedControl(), next);
        }
        // The loop ended on the button, so one step back lands on the box, ready for the Space
        // key.
        QTest::keyClick(window(), Qt::Key_Backtab);
        QTRY_COMPARE(focusedControl(), QStringLiteral("rememberBox"));

        // Space toggles the box, through the same handler as a click.
        QTest::keyClick(window(), Qt::Key_Space);
        QTRY_VERIFY(boxChecked());
        QTRY_VERIFY(m_vm->rememberMe());

        // Space presses the focused button.
        QTest::keyClick(window(), Qt::Key_Tab);
        QTRY_COMPARE(focusedControl(), QStringLiteral("startButton"));
        QTest::keyClick(window(), Qt::Key_Space);
        // The fields are still empty, so the missing-input text is enough to prove the press, with
        // no server reply involved.
        QTRY_COMPARE(snackBarTexts(), QStringList {kMissingInput});
    }

    // On arrival the first field still empty has the keyboard, shown by its focused underline.
    void theFirstEmptyFieldHasTheKeyboardOnArrival_data()
    {
        QTest::addColumn<QVariantMap>("preferences");
        QTest::addColumn<QVariantMap>("secrets");
        QTest::addColumn<QString>("focused");
        QTest::newRow("nothing remembered")
            << QVariantMap() << QVariantMap() << QStringLiteral("accountField");
        // The account is known but no secret is stored, so the password is the first field left
        // empty.
        QTest::newRow("account remembered")
            << QVariantMap {{kRememberMe, true}, {kPeerID, QStringLiteral("lee")}} << QVariantMap()
            << QStringLiteral("passwordField");
        // No field is empty in this row, so the focus is expected on the button.
        QTest::newRow("all remembered")
            << QVariantMap {{kRememberMe, true}, {kPeerID, QStringLiteral("lee")}}
            << QVariantMap {{kPassword, QStringLiteral("lee-pw")},
                   {kAuthorization, QStringLiteral("lee-code")}}
            << QStringLiteral("startButton");
    }

    void theFirstEmptyFieldHasTheKeyboardOnArrival()
    {
        QFETCH(QVariantMap, preferences);
        QFETCH(QVariantMap, secrets);
        QFETCH(QString, focused);
        // Has to come before openScreen, which creates the view model and with it starts the
        // restore.
        seed(preferences, secrets);
        openScreen();
        QTRY_COMPARE(focusedControl(), focused);
        QVERIFY(item(qPrintable(focused))->hasActiveFocus());
        // The typing and the pixel checks below need an empty, focused account field, so only the
        // first row goes on.
        if (focused != QLatin1String("accountField")) {
            QCOMPARE(fieldText("accountField"), QStringLiteral("lee"));
            return;
        }
        // Typing goes to it without a click first.
        for (QChar c : QStringLiteral("kim"))
            QTest::keyClick(window(), c.toLatin1());
        QCOMPARE(fieldText("accountField"), QStringLiteral("kim"));

        // The focused field shows it: its underline is 2 px of primary, the others' 1 px.
        QTest::mouseMove(window(), QPoint(5, window()->height() - 5));
        QTest::qWait(100);
        const QImage shot = window()->grabWindow();
        const QColor primary = m_screen->evaluate(QStringLiteral("Theme.primary")).value<QColor>();
        // Reads one pixel at the middle of the field, the given number of logical pixels above its
        // bottom edge. The picture is in device pixels, hence the scaling, and the final -1 steps
        // from the edge into the last row. With a bottom of 200, offsets 0 and 1 read rows 199 and
        // 198 at a ratio of 1, and rows 399 and 397 at a ratio of 2.
        const auto underline = [&](const char *name, int up) {
            const QRectF r = sceneRect(item(name));
            const qreal dpr = window()->devicePixelRatio();
            return shot.pixelColor(int(r.center().x() * dpr), int((r.bottom() - up) * dpr) - 1);
        };
        QCOMPARE(underline("accountField", 0), primary);
        QCOMPARE(underline("accountField", 1), primary);
        QVERIFY(underline("passwordField", 0) != primary);
        keepShot(shot, QStringLiteral("start_focus.png"));
    }

    // Enter in any of the three fields presses "Start" with what the fields hold.
    void enterInAFieldPressesStart_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<int>("key");
        // Qt::Key_Return and Qt::Key_Enter are separate codes for the main and the keypad key, so
        // both appear among the rows.
        QTest::newRow("account, Return") << QStringLiteral("accountField") << int(Qt::Key_Return);
        QTest::newRow("password, Return") << QStringLiteral("passwordField") << int(Qt::Key_Return);
        QTest::newRow("pairing code, Enter")
            << QStringLiteral("pairingCodeField") << int(Qt::Key_Enter);
    }

    void enterInAFieldPressesStart()
    {
        QFETCH(QString, field);
        QFETCH(int, key);
        m_server->setBehaviour("/host/start", ScriptedServer::Behaviour::Hold);
        openScreen();
        fillForm();
        // fillForm leaves the focus in the last field, so the field under test has to be clicked
        // again.
        click(item(qPrintable(field)));
        QTRY_VERIFY(item(qPrintable(field))->hasActiveFocus());
        QTest::keyClick(window(), Qt::Key(key));
        QTRY_COMPARE(m_server->requestCount("/host/start"), 1);
        QVERIFY(dialogOpen());
        // The box was never ticked here, so the texts can only have reached the view model through
        // the Enter key.
        QCOMPARE(m_vm->peerID(), QStringLiteral("kim"));
        QCOMPARE(m_vm->password(), QStringLiteral("pw1"));
        QCOMPARE(m_vm->authorization(), QStringLiteral("code9"));
        m_server->setBehaviour("/host/start", ScriptedServer::Behaviour::Reply);
        QTRY_COMPARE(currentPage()->objectName(), QStringLiteral("hostInfoPage"));
    }

    // Enter with a field empty fails as "Start" does; the keyboard stays in the form.
    void enterWithAnEmptyFieldShowsTheSnackBar()
    {
        openScreen();
        QTRY_COMPARE(focusedControl(), QStringLiteral("accountField"));
        QTest::keyClick(window(), Qt::Key_Return);
        QTRY_COMPARE(snackBarTexts(), QStringList {kMissingInput});
        QCOMPARE(m_server->requests().size(), 0);
        // The failed start must not leave the focus on the snack bar or nowhere, so that the user
        // can go on typing.
        QTRY_COMPARE(focusedControl(), QStringLiteral("accountField"));
    }

    // A failure's whole text shows, however many lines it has: the four-line bad-response
    // text of an HTTP error reply, in a bar as tall as it needs.
    void theSnackBarShowsTheWholeText()
    {
        // The HTTP status of 500 makes this a transport error, unlike the earlier failures, where
        // the code stood in the JSON.
        m_server->setJson("/host/start", R"({"error":"boom"})", 500);
        openScreen();
        fillForm();
        click(item("startButton"));
        QTRY_VERIFY(!snackBarTexts().isEmpty());
        const QString shown = snackBarTexts().constFirst();
        const QString expected = QStringLiteral("Error: TransportError [bad response]: ")
            + TransportError::badResponseMessage(500);
        // currentText keeps the message exactly as it was given, with its closing line break; the
        // visible label is compared without it.
        QCOMPARE(snackBarHost()->property("currentText").toString(), expected);
        // Each of the four lines, without the break after the last.
        QCOMPARE(shown, expected.trimmed());
        // Three breaks separate four lines.
        QCOMPARE(shown.count(QLatin1Char('\n')), 3);
        auto *label = findItem(snackBarHost(), QStringLiteral("snackBarText"));
        QVERIFY(label);
        QVERIFY(!label->property("truncated").toBool());
        // Wrapping can add lines, so four is only the least. The bar's height is then worked out
        // from the real count: four lines give 4 * 20 + 28 = 108 px.
        const int lines = label->property("lineCount").toInt();
        QVERIFY2(lines >= 4, qPrintable(QString::number(lines)));
        auto *bar = snackBarHost()->property("visibleSnackBar").value<QQuickItem *>();
        QVERIFY(bar);
        // As tall as its lines of 20 px and 14 px above and below, at the window's bottom.
        QCOMPARE(bar->height(), lines * 20.0 + 28);
        QCOMPARE(sceneRect(bar).bottom(), qreal(window()->height()));
        // The label fills the whole height of the bar, so the space above and below the text
        // belongs to the label itself.
        QCOMPARE(label->height(), bar->height());
        keepShot(window()->grabWindow(), QStringLiteral("snackbar_four_lines.png"));
    }

    void everyControlHasAnAccessibleName_data()
    {
        QTest::addColumn<QString>("control");
        QTest::addColumn<QString>("name");
        // The fields are expected to be announced by the same words as their placeholders, the box
        // and the button by their visible labels.
        const QList<QPair<QString, QString>> controls {
            {QStringLiteral("accountField"),
                QStringLiteral("Please enter your Vantorelle Account")},
            {QStringLiteral("passwordField"),
                QStringLiteral("Please enter your Vantorelle Password")},
            {QStringLiteral("pairingCodeField"), QStringLiteral("Please enter your Pairing Code")},
            {QStringLiteral("rememberBox"), QStringLiteral("Remember me")},
            {QStringLiteral("startButton"), QStringLiteral("Start")}};
        for (const auto &[control, name] : controls)
            QTest::newRow(qPrintable(control)) << control << name;
    }

    void everyControlHasAnAccessibleName()
    {
        QFETCH(QString, control);
        QFETCH(QString, name);
        openScreen();
        QQuickItem *target = findItem(page(), control);
        QVERIFY(target);
        // Qt creates the interface on request, so no screen reader has to be running.
        QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(target);
        QVERIFY(iface);
        QCOMPARE(iface->text(QAccessible::Name), name);
        // The password field is one, and what it lets a screen reader read is its bullets.
        QCOMPARE(iface->state().passwordEdit, control == QLatin1String("passwordField"));
        if (iface->state().passwordEdit) {
            // The field must hold something first, or the absence of the plain text would prove
            // nothing.
            typeInto("passwordField", QStringLiteral("pw1"));
            QCOMPARE(iface->text(QAccessible::Value).contains(QLatin1String("pw1")), false);
            // The text interface is optional in Qt; where there is one, it is a second way to read
            // the content and must hide it too.
            if (QAccessibleTextInterface *text = iface->textInterface())
                QVERIFY(!text->text(0, text->characterCount()).contains(QLatin1String("pw1")));
        }
    }

    void layout_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::newRow("minimum 900x600") << QSize(900, 600);
        QTest::newRow("preferred 1280x720") << QSize(1280, 720);
    }

    void layout()
    {
        QFETCH(QSize, size);
        openScreen();
        window()->resize(size);
        // The resize takes effect through the event loop, so the page's new width is awaited
        // before any geometry is read.
        QTRY_COMPARE(page()->width(), qreal(size.width()));
        fillForm();
        click(item("rememberBox"));
        QTRY_VERIFY(boxChecked());
        // A settled frame: no focus cursor and no hover layer in the picture.
        window()->contentItem()->forceActiveFocus();
        QTest::mouseMove(window(), QPoint(size.width() - 5, size.height() - 5));
        QTest::qWait(100);

        const qreal w = size.width();
        const QRectF title = sceneRect(item("hostStartTitle"));
        const QRectF account = sceneRect(item("accountField"));
        const QRectF password = sceneRect(item("passwordField"));
        const QRectF pairing = sceneRect(item("pairingCodeField"));
        const QRectF row = sceneRect(item("rememberRow"));
        const QRectF box = sceneRect(item("rememberBox"));
        const QRectF label = sceneRect(item("rememberLabel"));
        const QRectF button = sceneRect(item("startButton"));

        QCOMPARE(title.top(), 20.0 + 60.0);
        QVERIFY(qAbs(title.center().x() - w / 2) <= 1);
        QCOMPARE(account.top(), title.bottom() + 60);
        // A margin of 20 px on each side: in a 900 px wide window each of these runs from 20 to
        // 880, which is 860 px wide.
        for (const QRectF &full : {account, password, pairing, row, button}) {
            QCOMPARE(full.left(), 20.0);
            QCOMPARE(full.width(), w - 40);
        }
        QCOMPARE(password.top(), account.bottom() + 10);
        QCOMPARE(pairing.top(), password.bottom() + 10);
        QCOMPARE(row.top(), pairing.bottom() + 10);
        QCOMPARE(box.left(), 20.0);
        QVERIFY(label.left() >= box.right());
        // A tolerance of one pixel, because centring can leave half a pixel over.
        QVERIFY(qAbs(label.center().y() - row.center().y()) <= 1);
        QCOMPARE(button.top(), row.bottom() + 20);
        QCOMPARE(button.height(), 32.0);

        const QImage shot = window()->grabWindow();
        // The grab is in device pixels: 900x600 at a ratio of 2 gives 1800x1200.
        QCOMPARE(shot.size(), size * window()->devicePixelRatio());
        const QString path = QStringLiteral("/tmp/host_start_%1x%2@%3x.png")
                                 .arg(size.width())
                                 .arg(size.height())
                                 .arg(window()->devicePixelRatio());
        QVERIFY(shot.save(path));
        qInfo("screenshot: %s", qPrintable(path));
    }
};

// Windows and items need a QGuiApplication, which the guiless main of the keyring test does not
// create.
QTEST_MAIN(TestHostStartScreen)
#include "tst_host_start_screen.moc"
