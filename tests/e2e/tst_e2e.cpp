// A user's whole cycle with the real binaries: start, watch a client join and leave, log out,
// restart with remembered values, exit. The app runs in its own process under the test's X
// server (or offscreen) and is driven through its automation socket with real input events.
#include "app_driver.h"
#include "backend_rig.h"
#include "echo_target.h"
#include "foreign_listener.h"
#include "net_namespace.h"

#include <QDir>
#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <unistd.h>

namespace {
const QString kAccount = QStringLiteral("alice");
const QString kPassword = QStringLiteral("correct horse");
const QString kCode = QStringLiteral("pair-7731");
constexpr int kLong = 30000;

using BackendRig::backendPids;
using BackendRig::binary;

// The app in its own process, with the test's HOME, and its automation socket.
class App : public AppDriver
{
public:
    explicit App(const QString &home)
        : AppDriver(launch(home))
    { }

private:
    static Launch launch(const QString &home)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home);
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
        // The runtime folder holds the one-app-per-user lock and the backend's control.token.
        const QString runtime = home + QStringLiteral("/runtime");
        QDir().mkpath(runtime);
        QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        const QString display = qEnvironmentVariable("VANTORELLE_TEST_DISPLAY");
        if (!display.isEmpty()) {
            env.insert(QStringLiteral("DISPLAY"), display);
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        }
        return {binary(QStringLiteral("vantorelle")), {}, env,
            home + QStringLiteral("/automation.sock"), {}};
    }
};
} // namespace

class TestEndToEnd : public QObject
{
    Q_OBJECT

    QTemporaryDir m_home;
    EchoTarget m_target;
    quint16 m_tunnelPort = 0;

private slots:
    void initTestCase()
    {
        QVERIFY(m_home.isValid());
        // Keep the app's HOME for a look after a failed run.
        m_home.setAutoRemove(qEnvironmentVariableIsEmpty("VANTORELLE_E2E_KEEP"));
        qInfo("home: %s", qPrintable(m_home.path()));
        m_tunnelPort = BackendRig::unusedPort();
        QVERIFY(BackendRig::writeTunnelIni(
            m_home.filePath(QStringLiteral("data")), m_tunnelPort, m_target.serverPort()));
    }

    void cleanupTestCase()
    {
        // A failed run can leave the backend of a killed app behind.
        for (qint64 pid : backendPids())
            ::kill(static_cast<pid_t>(pid), SIGKILL);
    }

    // Ctrl+C, `kill` or the end of the desktop session: as if the window had been closed.
    void terminationSignalEndsBoth_data()
    {
        QTest::addColumn<int>("number");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
        QTest::newRow("SIGHUP") << int(SIGHUP);
    }
    void terminationSignalEndsBoth()
    {
        QFETCH(int, number);
        QTemporaryDir home;
        App app(home.path());
        QVERIFY2(app.connectDriver(), app.output().constData());
        QVERIFY(app.waitFor(QStringLiteral("hostStartView")));
        QTRY_COMPARE_WITH_TIMEOUT(backendPids().size(), 1, kLong);
        ::kill(static_cast<pid_t>(app.process().processId()), number);
        QVERIFY(app.process().waitForFinished(kLong));
        QCOMPARE(app.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(app.process().exitCode(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(backendPids().isEmpty(), kLong);
    }

    // A second launch of the same user only brings the first one to the front: it ends with
    // code 0, and the first one's backend and window carry on.
    void secondLaunchLeavesTheFirstAlone()
    {
        // The test's HOME, for its tunnel.ini.
        App first(m_home.path());
        QVERIFY2(first.connectDriver(), first.output().constData());
        QVERIFY(first.waitFor(QStringLiteral("hostStartView")));
        QTRY_COMPARE_WITH_TIMEOUT(backendPids().size(), 1, kLong);
        QVERIFY(first.type(QStringLiteral("accountField"), kAccount));
        QVERIFY(first.type(QStringLiteral("passwordField"), kPassword));
        QVERIFY(first.type(QStringLiteral("pairingCodeField"), kCode));
        QVERIFY(first.click(QStringLiteral("startButton")));
        QVERIFY2(first.waitFor(QStringLiteral("hostInfoPage")), first.context().constData());
        const QList<qint64> backends = backendPids();
        QCOMPARE(backends.size(), 1);

        QProcess second;
        QProcessEnvironment env = first.process().processEnvironment();
        env.remove(QStringLiteral("VANTORELLE_AUTOMATION_SOCKET"));
        second.setProcessEnvironment(env);
        second.setProcessChannelMode(QProcess::MergedChannels);
        second.start(binary(QStringLiteral("vantorelle")), {});
        QVERIFY(second.waitForFinished(kLong));
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        QCOMPARE(backendPids(), backends);

        // The first one refreshes on: a client's join shows on its dashboard.
        const qsizetype before = first.output().size();
        BackendRig::ConnectTool client(m_tunnelPort, kAccount, QStringLiteral("desktop"), kCode);
        QVERIFY(client.process().waitForReadyRead(kLong));
        QTcpSocket one;
        QVERIFY(BackendRig::echoThrough(one, client.port(), kLong));
        QTRY_COMPARE_WITH_TIMEOUT(
            first.get(QStringLiteral("clientIdText"), QStringLiteral("text")).toString(),
            QStringLiteral("desktop"), kLong);
        one.disconnectFromHost();
        client.process().kill();
        client.process().waitForFinished(kLong);
        QVERIFY2(!first.output().sliced(before).contains("rror"), first.context().constData());

        first.close();
        QVERIFY(first.process().waitForFinished(kLong));
        QTRY_VERIFY_WITH_TIMEOUT(backendPids().isEmpty(), kLong);
    }

    // Another user's program on the control port: taken first and listening plainly or with a
    // TLS certificate of its own, bound and toggling between listening and shut, or seized the
    // moment the app ends a backend left from an earlier run. Whatever it does, it gets no byte
    // of a request: not the secret, the account, the password or the pairing code.
    void listenerOfAnotherUserGetsNothing_data()
    {
        QTest::addColumn<QByteArray>("mode");
        QTest::addColumn<int>("presses");
        QTest::newRow("plain") << QByteArray("plain") << 1;
        QTest::newRow("tls") << QByteArray("tls") << 1;
        QTest::newRow("toggle") << QByteArray("toggle") << 8;
        QTest::newRow("seize") << QByteArray("seize") << 1;
    }
    void listenerOfAnotherUserGetsNothing()
    {
        QFETCH(QByteArray, mode);
        QFETCH(int, presses);
        if (const QString why = ForeignListener::unavailable(); !why.isEmpty())
            QSKIP(qPrintable(why));
        NetNamespace net;
        QVERIFY2(net.isReady(), qPrintable(net.error()));

        QTemporaryDir home;
        // seize: a backend of this user from an earlier run holds the port until the app ends it.
        QTemporaryDir staleData;
        std::optional<BackendRig::BackendProcess> stale;
        if (mode == "seize") {
            stale.emplace(staleData.path());
            QVERIFY2(stale->startAndWait(), stale->output().constData());
        }
        ForeignListener listener;
        QVERIFY2(listener.start(mode), listener.heard().constData());

        App app(home.path());
        QVERIFY2(app.connectDriver(), app.output().constData());
        QVERIFY(app.waitFor(QStringLiteral("hostStartView")));
        if (mode != "toggle") {
            const QByteArray line = "Unexpected error: The listener on 127.0.0.1:60703 is not "
                                    "this user's backend: it could not prove that it is the "
                                    "backend this app launched (";
            QTRY_VERIFY2_WITH_TIMEOUT(
                app.output().contains(line), app.context().constData(), kLong);
        }
        QVERIFY(app.type(QStringLiteral("accountField"), kAccount));
        QVERIFY(app.type(QStringLiteral("passwordField"), kPassword));
        QVERIFY(app.type(QStringLiteral("pairingCodeField"), kCode));
        for (int press = 0; press < presses; ++press) {
            QVERIFY(app.click(QStringLiteral("startButton")));
            const QString shown = app.waitForText(QStringLiteral("Error: "));
            // While it is shut there is nothing to talk to: the connection is refused.
            QVERIFY2(shown.startsWith(QLatin1String("Error: TransportError [bad certificate]: "
                                                    "The listener on 127.0.0.1:60703 is not "
                                                    "this user's backend"))
                    || (mode == "toggle"
                        && shown.startsWith(
                            QLatin1String("Error: TransportError [connection error]"))),
                app.context().constData());
            // Each press its own snack bar: the last one goes first.
            QVERIFY(QTest::qWaitFor([&] { return !app.shows(QStringLiteral("Error: ")); }, kLong));
        }
        QVERIFY2(!app.exists(QStringLiteral("hostInfoPage")), app.context().constData());

        app.close();
        QVERIFY(app.process().waitForFinished(kLong));
        const QString leak = listener.leak({kAccount.toUtf8(), kPassword.toUtf8(), kCode.toUtf8()});
        QVERIFY2(leak.isEmpty(), qPrintable(leak));
        if (mode != "toggle")
            QVERIFY2(listener.heard().contains("connection"), listener.heard().constData());
    }

    void wholeCycle()
    {
        const QString shots = qEnvironmentVariable("VANTORELLE_E2E_SHOTS");
        {
            // A backend left over from an earlier run: the app replaces it by a fresh one.
            QProcess stale;
            QProcessEnvironment staleEnv = QProcessEnvironment::systemEnvironment();
            staleEnv.insert(
                QStringLiteral("XDG_DATA_HOME"), m_home.filePath(QStringLiteral("data")));
            stale.setProcessEnvironment(staleEnv);
            stale.start(binary(QStringLiteral("VantorelleBackend.exe")), {});
            QVERIFY(stale.waitForStarted(kLong));
            QTRY_VERIFY_WITH_TIMEOUT(backendPids().contains(stale.processId()), kLong);

            App app(m_home.path());
            QVERIFY2(app.connectDriver(), app.output().constData());
            QVERIFY(app.waitFor(QStringLiteral("hostStartView")));
            QTRY_COMPARE_WITH_TIMEOUT(stale.state(), QProcess::NotRunning, kLong);
            QTRY_COMPARE_WITH_TIMEOUT(backendPids().size(), 1, kLong);
            QVERIFY(!backendPids().contains(stale.processId()));

            QVERIFY(app.type(QStringLiteral("accountField"), kAccount));
            QVERIFY(app.type(QStringLiteral("passwordField"), kPassword));
            QVERIFY(app.type(QStringLiteral("pairingCodeField"), kCode));
            QVERIFY(app.click(QStringLiteral("rememberBox")));
            QTRY_VERIFY_WITH_TIMEOUT(
                app.get(QStringLiteral("rememberBox"), QStringLiteral("checked")).toBool(), kLong);
            QCOMPARE(app.get(QStringLiteral("passwordField"), QStringLiteral("text")).toString(),
                kPassword);
            QTest::qWait(500);
            QVERIFY(app.click(QStringLiteral("startButton")));

            QVERIFY2(app.waitFor(QStringLiteral("hostInfoPage")), app.context().constData());
            QTRY_COMPARE_WITH_TIMEOUT(
                app.get(QStringLiteral("accessCodeText"), QStringLiteral("text")).toString(),
                QStringLiteral("Access Code: ") + kAccount, kLong);
            QTRY_COMPARE_WITH_TIMEOUT(
                app.get(QStringLiteral("statusText"), QStringLiteral("text")).toString(),
                QStringLiteral("Connection Status: 0"), kLong);

            // A client joins with the pairing code and two connections.
            BackendRig::ConnectTool client(m_tunnelPort, kAccount, QStringLiteral("laptop"), kCode);
            const quint16 local = client.port();
            QVERIFY(client.process().waitForReadyRead(kLong));
            QTcpSocket one, two;
            for (QTcpSocket *s : {&one, &two})
                QVERIFY(BackendRig::echoThrough(*s, local, kLong));
            // The dashboard refreshes every 2 s; the limit allows for a loaded machine.
            QTRY_COMPARE_WITH_TIMEOUT(
                app.get(QStringLiteral("clientIdText"), QStringLiteral("text")).toString(),
                QStringLiteral("laptop"), kLong);
            QTRY_COMPARE_WITH_TIMEOUT(
                app.get(QStringLiteral("countText"), QStringLiteral("text")).toString(),
                QStringLiteral("2"), kLong);
            QTRY_COMPARE_WITH_TIMEOUT(
                app.get(QStringLiteral("statusText"), QStringLiteral("text")).toString(),
                QStringLiteral("Connection Status: 2"), kLong);
            if (!shots.isEmpty())
                app.grab(shots + QStringLiteral("/dashboard.png"));

            one.disconnectFromHost();
            two.disconnectFromHost();
            QTRY_VERIFY_WITH_TIMEOUT(!app.exists(QStringLiteral("clientIdText")), kLong);
            QTRY_COMPARE_WITH_TIMEOUT(
                app.get(QStringLiteral("statusText"), QStringLiteral("text")).toString(),
                QStringLiteral("Connection Status: 0"), kLong);
            client.process().kill();
            client.process().waitForFinished(kLong);

            // Logout returns to the start screen with the texts kept.
            QVERIFY(app.click(QStringLiteral("logoutButton")));
            QVERIFY(app.waitFor(QStringLiteral("logoutConfirmButton")));
            QVERIFY(app.click(QStringLiteral("logoutConfirmButton")));
            QVERIFY(app.waitFor(QStringLiteral("hostStartView")));
            QTRY_COMPARE_WITH_TIMEOUT(
                app.get(QStringLiteral("accountField"), QStringLiteral("text")).toString(),
                kAccount, kLong);

            // Closing the window ends the app and the backend it started.
            app.close();
            QVERIFY(app.process().waitForFinished(kLong));
            QTRY_VERIFY_WITH_TIMEOUT(backendPids().isEmpty(), kLong);
        }
        {
            // A new run restores the remembered values from the preference store and the keyring.
            App app(m_home.path());
            QVERIFY2(app.connectDriver(), app.output().constData());
            QVERIFY(app.waitFor(QStringLiteral("hostStartView")));
            QTRY_COMPARE_WITH_TIMEOUT(
                app.get(QStringLiteral("accountField"), QStringLiteral("text")).toString(),
                kAccount, kLong);
            QTRY_COMPARE_WITH_TIMEOUT(
                app.get(QStringLiteral("passwordField"), QStringLiteral("text")).toString(),
                kPassword, kLong);
            QCOMPARE(app.get(QStringLiteral("pairingCodeField"), QStringLiteral("text")).toString(),
                kCode);
            QVERIFY(app.get(QStringLiteral("rememberBox"), QStringLiteral("checked")).toBool());
            if (!shots.isEmpty())
                app.grab(shots + QStringLiteral("/restored.png"));

            // Start again, then "Exit App" ends both processes with exit code 0.
            QVERIFY(app.click(QStringLiteral("startButton")));
            QVERIFY(app.waitFor(QStringLiteral("hostInfoPage")));
            QVERIFY(app.click(QStringLiteral("exitButton")));
            QVERIFY(app.waitFor(QStringLiteral("exitConfirmButton")));
            // The app may end before it answers this click.
            app.click(QStringLiteral("exitConfirmButton"));
            QVERIFY(app.process().waitForFinished(kLong));
            QCOMPARE(app.process().exitStatus(), QProcess::NormalExit);
            QCOMPARE(app.process().exitCode(), 0);
            QTRY_VERIFY_WITH_TIMEOUT(backendPids().isEmpty(), kLong);
        }
        // The password never reached a file in the clear.
        QDirIterator it(m_home.path(), QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile f(it.next());
            if (f.open(QIODevice::ReadOnly))
                QVERIFY2(!f.readAll().contains(kPassword.toUtf8()), qPrintable(f.fileName()));
        }
    }
};

QTEST_GUILESS_MAIN(TestEndToEnd)
#include "tst_e2e.moc"
