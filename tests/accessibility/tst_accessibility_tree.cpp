// Both screens in a real X window (the test command's Xvfb) with Qt's AT-SPI bridge on, and
// their tree read back the way a screen reader reads it: through the accessibility bus, by
// read_tree.py (pyatspi), in a process of its own.

#include "api/host_api.h"
#include "platform/runtime/service_registry.h"
#include "screens/host_info_view_model.h"
#include "screens/host_start_view_model.h"
#include "scripted_server.h"
#include "window_harness.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>
#include <memory>

// Shows the app's start screen and dashboard in one window, fed by a scripted HTTP server, and
// checks the roles, names and texts that a separate Python process reads from this process's
// accessibility tree. initTestCase puts up the server, the services and the window, in that order,
// and the test slots share them. They run in the order they are declared: startScreen needs the
// first page still open, and dashboard needs the snack bar gone again. readTree turns the reader's
// output into a flat list of nodes, which withRole, namesOf and dump then filter or print.
Q_IMPORT_QML_PLUGIN(VantorellePlugin)

namespace {

// One node as the reader printed it. The tree is kept flat: a node's place is given by its depth
// and by its position in the list.
struct Node
{
    int depth = 0;
    QString role;
    QString name;
    QString description;
    QStringList states;
    QString text;

    // Rests on the state names the reader passes on; a node without the "showing" state counts as
    // hidden.
    [[nodiscard]] bool showing() const { return states.contains(QLatin1String("showing")); }
    // Gives one line, indented two spaces per level: depth 1, role "text", name "A" and text "kim"
    // give "  text 'A' text 'kim'". The text part is left out when empty. Passing the strings to a
    // single arg call keeps a "%1" inside a name from being replaced in turn.
    [[nodiscard]] QString describe() const
    {
        return QStringLiteral("%1%2 '%3'%4")
            .arg(QString(depth * 2, QLatin1Char(' ')), role, name,
                text.isEmpty() ? QString() : QStringLiteral(" text '%1'").arg(text));
    }
};

// Roles a user acts on or reads; each must have a name.
const QStringList kNamedRoles {QStringLiteral("push button"), QStringLiteral("check box"),
    QStringLiteral("text"), QStringLiteral("password text"), QStringLiteral("entry"),
    QStringLiteral("heading"), QStringLiteral("label"), QStringLiteral("static"),
    QStringLiteral("list"), QStringLiteral("list item"), QStringLiteral("alert"),
    QStringLiteral("table column header"), QStringLiteral("scroll bar")};

// Finds out by running "import pyatspi" and looking at the exit code. An empty result means that
// no usable interpreter was found, and initTestCase then skips the tests.
QString pythonWithAtspi()
{
    // The system's interpreter, which has Debian's python3-pyatspi.
    for (const QString &candidate : {QStringLiteral("/usr/bin/python3")}) {
        QProcess probe;
        probe.start(candidate, {QStringLiteral("-c"), QStringLiteral("import pyatspi")});
        // An interpreter that cannot be started, or that takes over 20 seconds, fails the first
        // condition. The exit status is looked at before the exit code because the code means
        // nothing after a crash.
        if (probe.waitForFinished(20000) && probe.exitStatus() == QProcess::NormalExit
            && probe.exitCode() == 0)
            return candidate;
    }
    return {};
}

} // namespace

// The members are built once in initTestCase and shared by the slots, so what one test leaves in
// the window is what the next one finds.
class TestAccessibilityTree : public QObject
{
    Q_OBJECT

    QTemporaryDir m_config;
    QString m_python;
    // Handed to the host API as a plain pointer, so it must outlive the services in the registry;
    // cleanupTestCase resets it last.
    std::unique_ptr<QNetworkAccessManager> m_nam;
    std::unique_ptr<ScriptedServer> m_server;
    std::unique_ptr<WindowHarness> m_screen;

    // The tree as read now; the event loop keeps running meanwhile, so the bridge answers.
    QList<Node> readTree()
    {
        QProcess reader;
        reader.start(m_python,
            {qEnvironmentVariable("VANTORELLE_READ_TREE"),
                QString::number(QCoreApplication::applicationPid()), QStringLiteral("20")});
        // An empty list stands for "could not read". Checks that look for the absence of something
        // would pass on it, so a test should first look for something that must be there.
        if (!reader.waitForStarted())
            return {};
        // Waiting through the spy runs the event loop. QProcess::waitForFinished would block this
        // thread, and the reader would then wait for answers that this same process has to give.
        QSignalSpy finished(&reader, &QProcess::finished);
        if (!finished.wait(60000)) {
            // The killed process is waited for, so that it has ended before the QProcess is
            // destroyed.
            reader.kill();
            reader.waitForFinished();
            qWarning("the tree reader did not finish");
            return {};
        }
        // A failing reader is reported but does not end the read: lines it printed before failing
        // are still parsed below.
        if (reader.exitCode() != 0)
            qWarning("%s", reader.readAllStandardError().constData());
        QList<Node> nodes;
        const QList<QByteArray> lines = reader.readAllStandardOutput().split('\n');
        for (const QByteArray &line : lines) {
            // The output ends in a newline, so split leaves an empty last piece, which is no node.
            if (line.trimmed().isEmpty())
                continue;
            // A line that is not a JSON object gives an empty object here, and so a node of depth
            // 0 with empty strings.
            const QJsonObject o = QJsonDocument::fromJson(line).object();
            Node n;
            n.depth = o.value(QLatin1String("depth")).toInt();
            n.role = o.value(QLatin1String("role")).toString();
            n.name = o.value(QLatin1String("name")).toString();
            n.description = o.value(QLatin1String("description")).toString();
            n.text = o.value(QLatin1String("text")).toString();
            for (const QJsonValue &s : o.value(QLatin1String("states")).toArray())
                n.states << s.toString();
            nodes << n;
        }
        return nodes;
    }

    // Keeps the reader's order, so constFirst on the result is the first such node in the tree.
    // Callers that use constFirst compare the names first, which ends the test if the list is
    // empty.
    static QList<Node> withRole(const QList<Node> &nodes, const QString &role)
    {
        QList<Node> out;
        for (const Node &n : nodes) {
            if (n.role == role)
                out << n;
        }
        return out;
    }

    // Keeps hidden nodes and repeated names, so comparing the result with a list checks the number
    // of nodes and their order as well as the names.
    static QStringList namesOf(const QList<Node> &nodes, const QString &role)
    {
        QStringList names;
        for (const Node &n : withRole(nodes, role))
            names << n.name;
        return names;
    }

    // Serves as failure text, as the kept file's content and, in dashboard, as the text that is
    // searched.
    static QString dump(const QList<Node> &nodes)
    {
        QStringList lines;
        for (const Node &n : nodes)
            lines << n.describe() + (n.showing() ? QString() : QStringLiteral(" (hidden)"));
        return lines.join(QLatin1Char('\n'));
    }

    // Writes the tree as read where the test command keeps screenshots, for a look.
    static void keep(const QList<Node> &nodes, const QString &name)
    {
        const QString dir = qEnvironmentVariable("VANTORELLE_SCREENSHOT_DIR");
        // Without the variable nothing is written, and the tests run the same.
        if (dir.isEmpty())
            return;
        QDir().mkpath(dir);
        QFile f(dir + QLatin1Char('/') + name);
        if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            f.write(dump(nodes).toUtf8() + '\n');
    }

    // Every node a user acts on or reads has a name.
    static void verifyNamed(const QList<Node> &nodes)
    {
        // Hidden nodes and roles outside kNamedRoles may go without a name. An empty list passes,
        // so callers check or go on to check that nodes were read.
        for (const Node &n : nodes) {
            if (kNamedRoles.contains(n.role) && n.showing())
                QVERIFY2(!n.name.isEmpty(), qPrintable(n.describe() + "\n" + dump(nodes)));
        }
    }

    QObject *snackBarHost() const { return m_screen->snackBarHost(); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_config.isValid());
        // Set before any service exists, so that settings looked up under the configuration
        // directory come from the empty temporary one and not from the user's own.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_config.path()));
        // A skip in initTestCase skips the test slots too. It comes before the services are made,
        // which is why cleanupTestCase has to cope with their absence.
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            QSKIP("needs an X display (VANTORELLE_TEST_DISPLAY, as the test command sets)");
        m_python = pythonWithAtspi();
        if (m_python.isEmpty())
            QSKIP("needs python3-pyatspi");

        m_nam = std::make_unique<QNetworkAccessManager>();
        m_server = std::make_unique<ScriptedServer>();
        QVERIFY(m_server->isListening());
        // The replies are in place before the services that may ask for them. Status 3,
        // "peer-self" and the two clients are the values dashboard looks for on the page.
        m_server->setJson("/host/status", R"({"code":2000,"message":"ok","data":{"status":3}})");
        m_server->setJson(
            "/host/self", R"({"code":2000,"message":"ok","data":{"selfPeerID":"peer-self"}})");
        m_server->setJson("/host/clientInfo",
            R"({"code":2000,"message":"ok","data":{"clients":{"laptop-7":2,"phone-3":1}}})");
        auto &registry = ServiceRegistry::instance();
        registry.registerService<HostApi>(makeHostApi(m_nam.get(), m_server->baseUrl()));
        auto &startVm = registry.registerService(std::make_unique<HostStartViewModel>());
        registry.registerService(std::make_unique<HostInfoViewModel>(std::chrono::seconds(1)));
        QSignalSpy loaded(&startVm, &HostStartViewModel::savedUserLoaded);
        // The saved user may have been loaded before the spy was attached. The flag is therefore
        // asked first; waiting for a signal already sent would run into the time limit.
        QVERIFY(startVm.hasLoadedSavedUser() || loaded.wait(20000));

        // The window is loaded once the services are registered and the saved user is loaded, with
        // the start screen as its first page.
        m_screen = std::make_unique<WindowHarness>();
        QVERIFY(m_screen->load(WindowHarness::testRoot(),
            {{QStringLiteral("firstPage"), WindowHarness::kHostStartView},
                {QStringLiteral("title"), QStringLiteral("Vantorelle")}}));
        QVERIFY(m_screen->show());
    }

    void cleanupTestCase()
    {
        // Asking the registry first covers a run that was skipped before the view model was
        // registered.
        if (ServiceRegistry::instance().contains<HostInfoViewModel>())
            ServiceRegistry::instance().get<HostInfoViewModel>().stopRefresh();
        // The window goes before the services it shows, and the services go before the server and
        // the network manager they use.
        m_screen.reset();
        ServiceRegistry::instance().clear();
        m_server.reset();
        m_nam.reset();
    }

    // Although it stands among the slots, Qt Test does not run it as a test, because it takes an
    // argument.
    QQuickItem *startScreenItem(const QString &name) const { return m_screen->item(name); }

    void startScreen()
    {
        // Typed into, the password field still reads as its bullets, never as what was typed.
        QQuickItem *password = startScreenItem(QStringLiteral("passwordField"));
        QVERIFY(password);
        // Three characters, so that the bullets can be counted below; "pw1" is also the string
        // searched for in the whole tree.
        password->setProperty("text", QStringLiteral("pw1"));
        QQuickItem *account = startScreenItem(QStringLiteral("accountField"));
        QVERIFY(account);
        account->setProperty("text", QStringLiteral("kim"));
        const QList<Node> tree = readTree();
        keep(tree, QStringLiteral("accessibility_start.txt"));
        // Comes before verifyNamed, which would find nothing to object to in an empty list.
        QVERIFY2(!tree.isEmpty(), "nothing read");
        verifyNamed(tree);
        QCOMPARE(namesOf(tree, QStringLiteral("heading")),
            QStringList {QStringLiteral("Start Your Vantorelle Service")});
        QCOMPARE(namesOf(tree, QStringLiteral("text")),
            (QStringList {QStringLiteral("Please enter your Vantorelle Account"),
                QStringLiteral("Please enter your Pairing Code")}));
        // The password field has a role of its own, so it is missing from the "text" names
        // compared above.
        QCOMPARE(namesOf(tree, QStringLiteral("password text")),
            QStringList {QStringLiteral("Please enter your Vantorelle Password")});
        // One bullet for each of the three characters in "pw1".
        QCOMPARE(withRole(tree, QStringLiteral("password text")).constFirst().text,
            QStringLiteral("\u2022\u2022\u2022"));
        // The first "text" node is the account field, as the order of names compared above has
        // shown.
        QCOMPARE(withRole(tree, QStringLiteral("text")).constFirst().text, QStringLiteral("kim"));
        // Looks at every node and not just the password field, since a label or a parent could
        // repeat the value.
        for (const Node &n : tree)
            QVERIFY2(
                !n.text.contains(QLatin1String("pw1")) && !n.name.contains(QLatin1String("pw1")),
                qPrintable(n.describe()));
        QCOMPARE(namesOf(tree, QStringLiteral("check box")),
            QStringList {QStringLiteral("Remember me")});
        QCOMPARE(
            namesOf(tree, QStringLiteral("push button")), QStringList {QStringLiteral("Start")});
        // No alert while no snack bar shows.
        QVERIFY2(withRole(tree, QStringLiteral("alert")).isEmpty(), qPrintable(dump(tree)));
    }

    void snackBarIsAnAlertWhileItShows()
    {
        const QString text = QStringLiteral(
            "Error: Exception: Please enter your Access Code, Password and Authorization.");
        // The arguments are wrapped as QVariant, the type that functions written in QML take when
        // called from C++. Called from the object's own thread, the function has run by the time
        // this returns.
        QMetaObject::invokeMethod(
            snackBarHost(), "show", Q_ARG(QVariant, text), Q_ARG(QVariant, 600000));
        QList<Node> tree = readTree();
        keep(tree, QStringLiteral("accessibility_alert.txt"));
        // The alert's name is the full message, which is what a screen reader would announce.
        QCOMPARE(namesOf(tree, QStringLiteral("alert")), QStringList {text});
        QVERIFY(withRole(tree, QStringLiteral("alert")).constFirst().showing());

        QMetaObject::invokeMethod(snackBarHost(), "hideCurrent");
        tree = readTree();
        // A node that was merely hidden would still be in the list and fail this. The next test
        // also relies on the alert being gone.
        QVERIFY2(withRole(tree, QStringLiteral("alert")).isEmpty(), qPrintable(dump(tree)));
    }

    void dashboard()
    {
        m_screen->open(WindowHarness::kHostInfoPage);
        auto *vm = &ServiceRegistry::instance().get<HostInfoViewModel>();
        // The client list comes from the server by way of the event loop, so the test waits for it
        // here, for up to 20 seconds, before the tree is read.
        QTRY_COMPARE_WITH_TIMEOUT(vm->clients().size(), 2, 20000);
        QTRY_COMPARE(vm->selfPeerID(), QStringLiteral("peer-self"));
        // The view model holds the values now; this leaves the page some turns of the event loop
        // to show them.
        QTest::qWait(100);
        const QList<Node> tree = readTree();
        keep(tree, QStringLiteral("accessibility_dashboard.txt"));
        verifyNamed(tree);
        QCOMPARE(namesOf(tree, QStringLiteral("heading")),
            (QStringList {QStringLiteral("Info"), QStringLiteral("Client List")}));
        QCOMPARE(namesOf(tree, QStringLiteral("push button")),
            (QStringList {QStringLiteral("Logout"), QStringLiteral("Exit App")}));
        const QString all = dump(tree);
        // The opening quote in front means that the string must start a node's name or text. There
        // is no closing quote, so a longer name such as "laptop-7" followed by more also passes.
        for (const QString &shown :
            {QStringLiteral("Access Code: peer-self"), QStringLiteral("Connection Status: 3"),
                QStringLiteral("laptop-7"), QStringLiteral("phone-3")})
            QVERIFY2(all.contains(QLatin1Char('\'') + shown), qPrintable(shown + "\n" + all));
        QCOMPARE(namesOf(tree, QStringLiteral("table column header")),
            (QStringList {QStringLiteral("Client ID"), QStringLiteral("Count")}));
        QCOMPARE(
            namesOf(tree, QStringLiteral("list")), QStringList {QStringLiteral("Client List")});
        // One item for each of the two clients in the scripted reply.
        QCOMPARE(withRole(tree, QStringLiteral("list item")).size(), 2);
        QVERIFY2(withRole(tree, QStringLiteral("alert")).isEmpty(), qPrintable(all));
    }
};

int main(int argc, char *argv[])
{
    // A real X window with Qt's AT-SPI bridge, when the test command offers a display.
    const QByteArray display = qgetenv("VANTORELLE_TEST_DISPLAY");
    // Must happen before QGuiApplication is constructed, because that is when the platform plugin
    // is chosen. Without a display the platform stays as the environment has it, and initTestCase
    // skips unless it is xcb.
    if (!display.isEmpty()) {
        qputenv("DISPLAY", display);
        qputenv("QT_QPA_PLATFORM", "xcb");
    }
    // Makes Qt turn its bridge on even if no assistive technology has announced itself on the
    // desktop, as under a bare X server.
    qputenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
    QGuiApplication app(argc, argv);
    TestAccessibilityTree test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_accessibility_tree.moc"
