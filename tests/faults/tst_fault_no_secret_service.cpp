// The session bus is there but has no Secret Service on it, nor one it could start: the test
// runs itself on a private bus of its own (dbus-run-session with a configuration that has no
// service directories). Loading remembered values at start neither hangs nor fails, "Remember
// me" with "Start" still starts the host and shows no error, and no secret lands in a file.
#include "task_runner.h"
#include "user_store_fixture.h"
#include "window_harness.h"

#include "api/host_api.h"
#include "common/console.h"
#include "platform/runtime/service_registry.h"
#include "platform/stores/credential_storage.h"
#include "screens/host_info_view_model.h"
#include "screens/host_start_view_model.h"
#include "scripted_server.h"
#include "shell/register.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDirIterator>
#include <QGuiApplication>
#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <vector>

Q_IMPORT_QML_PLUGIN(VantorellePlugin)

using namespace UserStore;

namespace {
const char *const kOnPrivateBus = "VANTORELLE_FAULTS_PRIVATE_BUS";
const char *const kOuterBus = "VANTORELLE_FAULTS_OUTER_BUS";
const QString kSecretService = QStringLiteral("org.freedesktop.secrets");
constexpr int kLong = 30000;

// Runs this executable again under dbus-run-session on the bus without services; returns only
// when that cannot be done.
int rerunOnPrivateBus(int argc, char *argv[])
{
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        std::perror("readlink /proc/self/exe");
        return 1;
    }
    self[n] = '\0';
    ::setenv(kOnPrivateBus, "1", 1);
    ::setenv(kOuterBus, qgetenv("DBUS_SESSION_BUS_ADDRESS").constData(), 1);
    static const QByteArray config = QByteArray("--config-file=") + NO_SECRET_SERVICE_BUS_CONFIG;
    std::vector<char *> args {const_cast<char *>("dbus-run-session"),
        const_cast<char *>(config.constData()), const_cast<char *>("--"), self};
    for (int i = 1; i < argc; ++i)
        args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    std::perror("dbus-run-session");
    return 1;
}
} // namespace

class TestNoSecretService : public QObject
{
    Q_OBJECT

    QTemporaryDir m_config;
    QStringList m_userFolders;
    QStringList m_lines;
    std::unique_ptr<QNetworkAccessManager> m_nam;
    std::unique_ptr<ScriptedServer> m_server;
    std::unique_ptr<WindowHarness> m_screen;

    QStringList filesContaining(const QByteArray &needle) const
    {
        return UserStore::filesContaining(m_userFolders, needle);
    }

    void seedPreferences(const QVariantMap &values)
    {
        QSettings s = settings();
        s.clear();
        for (auto it = values.cbegin(); it != values.cend(); ++it)
            s.setValue(it.key(), it.value());
        s.sync();
        QCOMPARE(s.status(), QSettings::NoError);
    }

    // The registry as the app's own wiring fills it, against the scripted backend or the app's
    // loopback address.
    HostStartViewModel &registerServices(bool appWiring)
    {
        auto &registry = ServiceRegistry::instance();
        if (appWiring) {
            ServiceRegister::setup();
        } else {
            registry.registerService<HostApi>(makeHostApi(m_nam.get(), m_server->baseUrl()));
            registry.registerService(std::make_unique<HostStartViewModel>());
            registry.registerService(
                std::make_unique<HostInfoViewModel>(HostInfoViewModel::kRefreshPeriod));
        }
        return registry.get<HostStartViewModel>();
    }

    void openStartScreen()
    {
        m_screen = std::make_unique<WindowHarness>();
        QVERIFY(m_screen->create());
        m_screen->open(WindowHarness::kHostStartView);
        QTRY_COMPARE(m_screen->currentPage(), u"hostStartView");
    }

private slots:
    void initTestCase()
    {
        // On our own bus, not the one the suite's keyring is on, and nothing answers for or
        // starts the Secret Service.
        QCOMPARE(qgetenv(kOnPrivateBus), QByteArray("1"));
        QVERIFY(qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS"));
        QVERIFY(qgetenv("DBUS_SESSION_BUS_ADDRESS") != qgetenv(kOuterBus));
        QDBusConnection bus = QDBusConnection::sessionBus();
        QVERIFY2(bus.isConnected(), qPrintable(bus.lastError().message()));
        QVERIFY(!bus.interface()->isServiceRegistered(kSecretService).value());
        QVERIFY(!bus.interface()->activatableServiceNames().value().contains(kSecretService));

        m_userFolders = userFolders();
        isolatePreferences(m_config);
        m_userFolders.append(m_config.path());
    }

    void init()
    {
        m_nam = std::make_unique<QNetworkAccessManager>();
        m_server = std::make_unique<ScriptedServer>();
        QVERIFY(m_server->isListening());
        m_server->setJson("/host/start", R"({"code":2000,"message":"started","data":{}})");
        m_server->setJson("/host/status", R"({"code":2000,"message":"ok","data":{"status":0}})");
        m_server->setJson(
            "/host/self", R"({"code":2000,"message":"ok","data":{"selfPeerID":"kim"}})");
        m_server->setJson(
            "/host/clientInfo", R"({"code":2000,"message":"ok","data":{"clients":{}}})");
        m_lines.clear();
        Console::setSink([this](const QString &line) { m_lines << line; });
    }

    void cleanup()
    {
        m_screen.reset();
        if (ServiceRegistry::instance().contains<HostInfoViewModel>())
            ServiceRegistry::instance().get<HostInfoViewModel>().stopRefresh();
        ServiceRegistry::instance().clear();
        QVERIFY(CredentialStorage::waitForPendingJobs(QDeadlineTimer(kLong)));
        m_server.reset();
        m_nam.reset();
        Console::setSink({});
    }

    // The storage itself: a read finds nothing, a write ends (dropped).
    void theStorageIsMissing()
    {
        const auto read = runSettled(CredentialStorage::read(kPassword));
        QTRY_VERIFY_WITH_TIMEOUT(read->done, kLong);
        const std::optional<QString> entry = read->value.value_or(QStringLiteral("untouched"));
        QVERIFY(!entry);
        CredentialStorage::write(kPassword, QStringLiteral("dropped-SECRET"));
        QTRY_COMPARE_WITH_TIMEOUT(CredentialStorage::pendingJobs(), 0, kLong);
        QCOMPARE(filesContaining("dropped-SECRET"), QStringList());
    }

    // At start, with the app's own wiring: the remembered values that the preference store
    // holds arrive, those only the storage could hold are empty; nothing is printed.
    void startUpRestoresWhatItCan_data()
    {
        QTest::addColumn<QVariantMap>("stored");
        QTest::addColumn<QString>("account");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("pairingCode");
        QTest::addColumn<bool>("ticked");

        QTest::newRow("nothing remembered")
            << QVariantMap() << QString() << QString() << QString() << false;
        QTest::newRow("remembered account")
            << QVariantMap {{kRememberMe, true}, {kPeerID, QStringLiteral("ivy")},
                   {kPassword, QString()}, {kAuthorization, QString()}}
            << QStringLiteral("ivy") << QString() << QString() << true;
        // An older store's texts: the storage has no entry, so the store's text is used.
        QTest::newRow("texts in the store")
            << QVariantMap {{kRememberMe, true}, {kPeerID, QStringLiteral("ivy")},
                   {kPassword, QStringLiteral("old-pw")}, {kAuthorization, QStringLiteral("c1")}}
            << QStringLiteral("ivy") << QStringLiteral("old-pw") << QStringLiteral("c1") << true;
        QTest::newRow("not remembered")
            << QVariantMap {{kRememberMe, false}, {kPeerID, QStringLiteral("ivy")}} << QString()
            << QString() << QString() << false;
    }

    void startUpRestoresWhatItCan()
    {
        QFETCH(QVariantMap, stored);
        QFETCH(QString, account);
        QFETCH(QString, password);
        QFETCH(QString, pairingCode);
        QFETCH(bool, ticked);
        seedPreferences(stored);

        HostStartViewModel &vm = registerServices(true);
        // The screen is up before the values arrive, as in the app.
        openStartScreen();
        QSignalSpy loaded(&vm, &HostStartViewModel::savedUserLoaded);
        QVERIFY(vm.hasLoadedSavedUser() || loaded.wait(kLong));
        QTRY_COMPARE(m_screen->text(QStringLiteral("accountField")), account);
        QTRY_COMPARE(m_screen->text(QStringLiteral("passwordField")), password);
        QTRY_COMPARE(m_screen->text(QStringLiteral("pairingCodeField")), pairingCode);
        QTRY_COMPARE(
            m_screen->item(QStringLiteral("rememberBox"))->property("checked").toBool(), ticked);
        QCOMPARE(m_screen->snackBarText(), QString());
        QVERIFY2(m_lines.isEmpty(), qPrintable(m_lines.join('\n')));
    }

    // "Remember me" and "Start": the host starts, no error is shown or printed, the account
    // and the box are remembered, the secrets are not, and none of them is in a file.
    void rememberedStartStillStarts()
    {
        seedPreferences({});
        HostStartViewModel &vm = registerServices(false);
        QSignalSpy loaded(&vm, &HostStartViewModel::savedUserLoaded);
        QVERIFY(vm.hasLoadedSavedUser() || loaded.wait(kLong));
        openStartScreen();
        QVERIFY(m_screen->type(QStringLiteral("accountField"), QStringLiteral("kim")));
        QVERIFY(m_screen->type(QStringLiteral("passwordField"), QStringLiteral("kim-pw-9d41")));
        QVERIFY(
            m_screen->type(QStringLiteral("pairingCodeField"), QStringLiteral("kim-code-9d41")));
        QVERIFY(m_screen->click(QStringLiteral("rememberBox")));
        QTRY_VERIFY(vm.rememberMe());
        QVERIFY(m_screen->click(QStringLiteral("startButton")));

        QTRY_COMPARE_WITH_TIMEOUT(m_screen->currentPage(), u"hostInfoPage", kLong);
        QCOMPARE(m_server->requestCount("/host/start"), 1);
        QCOMPARE(m_server->lastRequest("/host/start").body,
            QByteArray(
                R"({"peerID":"kim","password":"kim-pw-9d41","authorization":"kim-code-9d41"})"));
        QTRY_COMPARE_WITH_TIMEOUT(
            m_screen->text(QStringLiteral("accessCodeText")), u"Access Code: kim", kLong);
        // The failed writes end, unreported.
        QTRY_COMPARE_WITH_TIMEOUT(CredentialStorage::pendingJobs(), 0, kLong);
        QCOMPARE(m_screen->snackBarText(), QString());
        QVERIFY2(m_lines.isEmpty(), qPrintable(m_lines.join('\n')));

        QTRY_COMPARE_WITH_TIMEOUT(
            preferenceFileValue(kPeerID), std::optional<QByteArray>("kim"), kLong);
        QCOMPARE(preferenceFileValue(kRememberMe), std::optional<QByteArray>("true"));
        QCOMPARE(preferenceFileValue(kPassword), std::optional<QByteArray>(""));
        QCOMPARE(preferenceFileValue(kAuthorization), std::optional<QByteArray>(""));
        QCOMPARE(filesContaining("kim-pw-9d41"), QStringList());
        QCOMPARE(filesContaining("kim-code-9d41"), QStringList());

        // The next run: the box and the account, and empty secrets.
        m_screen.reset();
        ServiceRegistry::instance().get<HostInfoViewModel>().stopRefresh();
        ServiceRegistry::instance().clear();
        HostStartViewModel &next = registerServices(false);
        QSignalSpy nextLoaded(&next, &HostStartViewModel::savedUserLoaded);
        QVERIFY(next.hasLoadedSavedUser() || nextLoaded.wait(kLong));
        QVERIFY(next.rememberMe());
        QCOMPARE(next.peerID(), u"kim");
        QCOMPARE(next.password(), QString());
        QCOMPARE(next.authorization(), QString());
    }
};

int main(int argc, char *argv[])
{
    if (!qEnvironmentVariableIsSet(kOnPrivateBus))
        return rerunOnPrivateBus(argc, argv);
    QGuiApplication app(argc, argv);
    TestNoSecretService test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_fault_no_secret_service.moc"
