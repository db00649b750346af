// The Windows app under Wine, driven as the Linux end-to-end test drives the Linux app: through
// its automation driver (over a bridge program, since a Linux process cannot open the app's
// named pipe) with real input events. Its backend, launcher, registry settings, Credential
// Manager secrets, single-instance pipe and console attach are the Windows code paths.
#include "app_driver.h"
#include "backend_rig.h"
#include "echo_target.h"
#include "foreign_listener.h"
#include "wine_prefix.h"

#include <QDir>
#include <QFile>
#include <QTcpSocket>
#include <QTest>

namespace {
const QString kAccount = QStringLiteral("alice");
const QString kPassword = QStringLiteral("correct horse");
const QString kCode = QStringLiteral("pair-7731");
constexpr int kLong = 60000;
const QString kBackend = QStringLiteral("VantorelleBackend.exe");

class WineApp : public AppDriver
{
public:
    explicit WineApp(const WinePrefix &prefix)
        : AppDriver(launch(prefix))
    { }

private:
    static Launch launch(const WinePrefix &prefix)
    {
        static int run = 0;
        const QString bin = WinePrefix::bin();
        return {QStringLiteral("wine"), {bin + QStringLiteral("/vantorelle.exe")},
            prefix.environment(), QStringLiteral("vantorelle-automation-%1").arg(++run),
            {QStringLiteral("wine"), bin + QStringLiteral("/automation_bridge.exe")}};
    }
};

// Screenshots go to VANTORELLE_SCREENSHOTS when it names a folder.
void shoot(AppDriver &app, const QString &name)
{
    const QString shots = qEnvironmentVariable("VANTORELLE_SCREENSHOTS");
    if (!shots.isEmpty())
        app.grab(WinePrefix::windowsPath(QDir(shots).absoluteFilePath(name)));
}
} // namespace

class TestWineApp : public QObject
{
    Q_OBJECT

    std::unique_ptr<WinePrefix> m_prefix;
    EchoTarget m_target;
    quint16 m_tunnelPort = 0;

    [[nodiscard]] QList<qint64> backends() const { return m_prefix->pids(kBackend); }

private slots:
    void initTestCase()
    {
        if (const QString why = WinePrefix::unavailable(); !why.isEmpty())
            QSKIP(qPrintable(why));
        m_prefix = std::make_unique<WinePrefix>();
        QVERIFY2(m_prefix->isReady(), m_prefix->bootOutput().constData());
        m_tunnelPort = BackendRig::unusedPort();
        QVERIFY(BackendRig::writeTunnelIni(
            m_prefix->roamingAppData(), m_tunnelPort, m_target.serverPort()));
    }

    // The whole cycle of a user on Windows: a backend left from an earlier run is ended and a
    // fresh one launched from the app's folder; start through the screen; a client's join on the
    // dashboard; a second launch changes nothing; "Exit App" ends both with code 0; the next
    // launch restores what "Remember me" kept, the secrets from the Credential Manager.
    void userCycle()
    {
        QProcess stale;
        stale.setProcessEnvironment(m_prefix->environment());
        stale.start(QStringLiteral("wine"), {WinePrefix::bin() + QLatin1Char('/') + kBackend});
        QTRY_COMPARE_WITH_TIMEOUT(backends().size(), 1, kLong);
        const QList<qint64> staleBackends = backends();
        {
            WineApp app(*m_prefix);
            QVERIFY2(app.connectDriver(), app.output().constData());
            QVERIFY2(app.waitFor(QStringLiteral("hostStartView")), app.context().constData());
            // It may have ended already while the screen came up.
            QTRY_COMPARE_WITH_TIMEOUT(stale.state(), QProcess::NotRunning, kLong);
            QTRY_COMPARE_WITH_TIMEOUT(backends().size(), 1, kLong);
            QVERIFY(backends() != staleBackends);
            shoot(app, QStringLiteral("start.png"));

            QVERIFY(app.type(QStringLiteral("accountField"), kAccount));
            QVERIFY(app.type(QStringLiteral("passwordField"), kPassword));
            QVERIFY(app.type(QStringLiteral("pairingCodeField"), kCode));
            QVERIFY(app.click(QStringLiteral("rememberBox")));
            QVERIFY(app.click(QStringLiteral("startButton")));
            QVERIFY2(app.waitFor(QStringLiteral("hostInfoPage")), app.context().constData());

            BackendRig::ConnectTool client(m_tunnelPort, kAccount, QStringLiteral("laptop"), kCode);
            QVERIFY(client.process().waitForReadyRead(kLong));
            QTcpSocket one;
            QVERIFY(BackendRig::echoThrough(one, client.port(), kLong));
            QTRY_COMPARE_WITH_TIMEOUT(
                app.get(QStringLiteral("clientIdText"), QStringLiteral("text")).toString(),
                QStringLiteral("laptop"), kLong);
            QTRY_COMPARE_WITH_TIMEOUT(
                app.get(QStringLiteral("statusText"), QStringLiteral("text")).toString(),
                QStringLiteral("Connection Status: 1"), kLong);
            shoot(app, QStringLiteral("dashboard.png"));

            // A second launch brings the first to the front and ends with 0.
            QProcess second;
            second.setProcessEnvironment(m_prefix->environment());
            second.setProcessChannelMode(QProcess::MergedChannels);
            second.start(
                QStringLiteral("wine"), {WinePrefix::bin() + QStringLiteral("/vantorelle.exe")});
            QVERIFY(second.waitForFinished(kLong));
            QCOMPARE(second.exitCode(), 0);
            QCOMPARE(backends().size(), 1);
            one.disconnectFromHost();
            QTRY_COMPARE_WITH_TIMEOUT(
                app.get(QStringLiteral("statusText"), QStringLiteral("text")).toString(),
                QStringLiteral("Connection Status: 0"), kLong);
            client.process().kill();
            client.process().waitForFinished(kLong);

            // Asked to end, the backend takes its goodbyes, among them its control token;
            // one killed outright leaves it behind.
            const QString token
                = m_prefix->localAppData() + QStringLiteral("/VantorelleBackend/control.token");
            QVERIFY(QFile::exists(token));
            QVERIFY(app.click(QStringLiteral("exitButton")));
            QVERIFY(app.waitFor(QStringLiteral("exitConfirmButton")));
            app.click(QStringLiteral("exitConfirmButton")); // may end before it answers
            QVERIFY(app.process().waitForFinished(kLong));
            QCOMPARE(app.process().exitStatus(), QProcess::NormalExit);
            QCOMPARE(app.process().exitCode(), 0);
            QTRY_VERIFY_WITH_TIMEOUT(backends().isEmpty(), kLong);
            QVERIFY(!QFile::exists(token));
        }

        // The account in the registry, the secrets in the Credential Manager (which Wine keeps
        // encrypted in its registry): the password and code are nowhere in the clear.
        const QString settings
            = m_prefix->exportRegistry(QStringLiteral("HKCU\\Software\\Vantorelle\\Vantorelle"));
        QVERIFY2(
            settings.contains(QStringLiteral("\"host.peerID\"=\"alice\"")), qPrintable(settings));
        const QByteArray registry = m_prefix->userRegistryFile();
        QVERIFY(registry.contains("Vantorelle/host.password"));
        QVERIFY(registry.contains("Vantorelle/host.authorization"));
        for (const QString &secret : {kPassword, kCode}) {
            QVERIFY(!registry.contains(secret.toUtf8()));
            QVERIFY(!settings.contains(secret));
        }

        WineApp app(*m_prefix);
        QVERIFY2(app.connectDriver(), app.output().constData());
        QVERIFY(app.waitFor(QStringLiteral("hostStartView")));
        QTRY_COMPARE_WITH_TIMEOUT(
            app.get(QStringLiteral("passwordField"), QStringLiteral("text")).toString(), kPassword,
            kLong);
        QCOMPARE(
            app.get(QStringLiteral("accountField"), QStringLiteral("text")).toString(), kAccount);
        QCOMPARE(
            app.get(QStringLiteral("pairingCodeField"), QStringLiteral("text")).toString(), kCode);
        QVERIFY(app.get(QStringLiteral("rememberBox"), QStringLiteral("checked")).toBool());
        shoot(app, QStringLiteral("restored.png"));
        app.close();
        QVERIFY(app.process().waitForFinished(kLong));
        QCOMPARE(app.process().exitCode(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(backends().isEmpty(), kLong);
    }

    // A listener on the control port that is not the backend this app launched (another user's
    // program, plainly or with a certificate of its own) is refused before any request goes out.
    void listenerThatCannotProveItselfIsRefused_data()
    {
        QTest::addColumn<QByteArray>("mode");
        QTest::newRow("plain") << QByteArray("plain");
        QTest::newRow("tls") << QByteArray("tls");
    }
    void listenerThatCannotProveItselfIsRefused()
    {
        QFETCH(QByteArray, mode);
        if (const QString why = ForeignListener::unavailable(); !why.isEmpty())
            QSKIP(qPrintable(why));
        ForeignListener listener;
        QVERIFY2(listener.start(mode), listener.heard().constData());
        WineApp app(*m_prefix);
        QVERIFY2(app.connectDriver(), app.output().constData());
        QVERIFY(app.waitFor(QStringLiteral("hostStartView")));
        QVERIFY(app.type(QStringLiteral("accountField"), kAccount));
        QVERIFY(app.type(QStringLiteral("passwordField"), kPassword));
        QVERIFY(app.type(QStringLiteral("pairingCodeField"), kCode));
        QVERIFY(app.click(QStringLiteral("startButton")));
        const QString shown = app.waitForText(QStringLiteral("Error: "));
        QVERIFY2(shown.contains(QLatin1String("is not this user's backend")), qPrintable(shown));
        QVERIFY(!app.exists(QStringLiteral("hostInfoPage")));
        for (const QString &secret : {kPassword, kCode, kAccount})
            QVERIFY2(!listener.heard().contains(secret.toUtf8()), listener.heard().constData());
        app.close();
        QVERIFY(app.process().waitForFinished(kLong));
    }
};

QTEST_GUILESS_MAIN(TestWineApp)
#include "tst_wine_app.moc"
