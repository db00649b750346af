// The credential storage cannot be reached (no D-Bus session: CTest points the bus address at
// nothing). The start is unaffected, nothing secret is written in the clear, and the account
// and the box are still remembered.

#include "task_runner.h"
#include "user_store_fixture.h"

#include "api/host_api.h"
#include "platform/runtime/service_registry.h"
#include "screens/host_start_view_model.h"
#include "scripted_server.h"

#include <QDirIterator>
#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QTest>
#include <memory>

using namespace UserStore;

// Starts the host through the view model while credential writes have nowhere to go, then looks at
// three things: the preference file on disk, a second view model that restores from it, and the
// user folders searched for clear text. init gives each test a fresh network manager, server and
// HostApi, built in that order, and empties the preferences; cleanup takes them down in reverse.
// Only the folder list and the temporary preference folder are shared by the whole run. Credential
// jobs run in the background, so the tests wait until none is pending before they look at the
// results.
class TestHostStartNoKeyring : public QObject
{
    Q_OBJECT

    QTemporaryDir m_config;
    QStringList m_userFolders;
    std::unique_ptr<QNetworkAccessManager> m_nam;
    std::unique_ptr<ScriptedServer> m_server;

    QStringList filesContaining(const QByteArray &needle) const
    {
        return UserStore::filesContaining(m_userFolders, needle);
    }

private slots:
    void initTestCase()
    {
        // The cases below mean something only while the bus is out of reach, so a run with another
        // address stops here.
        QCOMPARE(qgetenv("DBUS_SESSION_BUS_ADDRESS"), QByteArray("unix:path=/nonexistent"));
        m_userFolders = userFolders();
        isolatePreferences(m_config);
        // The isolated preferences live in their own temporary folder, which the clear-text search
        // has to cover as well.
        m_userFolders.append(m_config.path());
    }

    void init()
    {
        m_nam = std::make_unique<QNetworkAccessManager>();
        m_server = std::make_unique<ScriptedServer>();
        QVERIFY(m_server->isListening());
        m_server->setJson("/host/start", R"({"code":2000,"message":"started","data":{}})");
        ServiceRegistry::instance().registerService<HostApi>(
            makeHostApi(m_nam.get(), m_server->baseUrl()));
        QSettings s = settings();
        s.clear();
        // Writes the emptied preferences to disk, because the tests read the file itself and not
        // just QSettings.
        s.sync();
    }

    void cleanup()
    {
        // The HostApi was built on the raw m_nam pointer, so it has to leave the registry before
        // m_nam is freed.
        ServiceRegistry::instance().clear();
        m_server.reset();
        m_nam.reset();
    }

    void readingGivesNoEntry()
    {
        // The fallback separates a read that ended with "no entry" from a task that gave no
        // result: the latter yields "untouched" and fails the check.
        const std::optional<QString> entry = runTask(CredentialStorage::read(kPassword))
                                                 .value.value_or(QStringLiteral("untouched"));
        QVERIFY(!entry);
    }

    void startSucceedsAndRemembersAllButTheSecrets()
    {
        const auto vm = restoredViewModel();
        QVERIFY(vm);
        vm->setPeerID(QStringLiteral("ivy"));
        // Both secrets contain the same marker, so one search for CLEARTEXT finds either of them.
        vm->setPassword(QStringLiteral("ivy-CLEARTEXT-pw"));
        vm->setAuthorization(QStringLiteral("ivy-CLEARTEXT-code"));
        vm->setRememberMe(true);
        QCOMPARE(failureOf(vm->startHost()), QString());
        QCOMPARE(m_server->requestCount("/host/start"), 1);
        // The failed writes end and are dropped.
        QTRY_COMPARE_WITH_TIMEOUT(CredentialStorage::pendingJobs(), 0, 20000);

        QTRY_VERIFY_WITH_TIMEOUT(preferenceFileValue(kPeerID) == QByteArray("ivy"), 10000);
        QCOMPARE(preferenceFileValue(kRememberMe), std::optional<QByteArray>("true"));
        // An optional holding empty bytes is not equal to nullopt, so what is expected is a value
        // that is there with nothing in it.
        QCOMPARE(preferenceFileValue(kPassword), std::optional<QByteArray>(""));
        QCOMPARE(preferenceFileValue(kAuthorization), std::optional<QByteArray>(""));
        QCOMPARE(filesContaining("CLEARTEXT"), QStringList());

        const auto next = restoredViewModel();
        QVERIFY(next);
        QCOMPARE(next->rememberMe(), true);
        QCOMPARE(next->peerID(), QStringLiteral("ivy"));
        QCOMPARE(next->password(), QString());
        QCOMPARE(next->authorization(), QString());
    }

    void forgettingStillClearsThePreferences()
    {
        {
            // The inner block destroys this QSettings, and so writes its values out, before the
            // view model restores from them.
            QSettings s = settings();
            s.setValue(kRememberMe, true);
            s.setValue(kPeerID, QStringLiteral("jack"));
        }
        const auto vm = restoredViewModel();
        QVERIFY(vm);
        QCOMPARE(vm->peerID(), QStringLiteral("jack"));
        // Both secrets must be filled in, since a start with an empty field fails before any
        // request is sent.
        vm->setPassword(QStringLiteral("p"));
        vm->setAuthorization(QStringLiteral("c"));
        vm->setRememberMe(false);
        QCOMPARE(failureOf(vm->startHost()), QString());
        QTRY_COMPARE_WITH_TIMEOUT(CredentialStorage::pendingJobs(), 0, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(preferenceFileValue(kPeerID) == QByteArray(""), 10000);
        QCOMPARE(preferenceFileValue(kRememberMe), std::optional<QByteArray>("false"));
    }

    void flushingWaitsForNothingThatCannotRun()
    {
        CredentialStorage::write(kPassword, QStringLiteral("dropped"));
        // Shows that a job really is waiting; with an empty queue the next line would succeed
        // without testing anything.
        QVERIFY(CredentialStorage::pendingJobs() > 0);
        QVERIFY(CredentialStorage::waitForPendingJobs(QDeadlineTimer(20000)));
        QCOMPARE(CredentialStorage::pendingJobs(), 0);
    }
};

QTEST_GUILESS_MAIN(TestHostStartNoKeyring)
#include "tst_host_start_no_keyring.moc"
