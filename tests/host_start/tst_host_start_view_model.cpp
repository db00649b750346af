// HostStartViewModel against a scripted backend on loopback, with the real preference file
// and the real Secret Service of the test session.

#include "task_runner.h"
#include "user_store_fixture.h"

#include "api/decoding_error.h"
#include "api/host_api.h"
#include "api/transport_error.h"
#include "platform/runtime/service_registry.h"
#include "platform/stores/shutdown.h"
#include "screens/host_start_view_model.h"
#include "scripted_server.h"

#include <QCoreApplication>
#include <QJSEngine>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <cstdio>
#include <memory>

using namespace UserStore;

namespace {

// The reply each test gets unless it scripts another. The code 2000 together with a "data" object
// makes it a success; the same code without "data" counts as undecodable in
// aFailedStartStoresAndClearsNothing.
const QByteArray kStarted = R"({"code":2000,"message":"started","data":{}})";

// One snapshot of the four user fields. The tests fill it by position, as in {false, {}, {}, {}},
// so a change in member order would silently swap the three texts.
struct Values
{
    bool rememberMe;
    QString peerID;
    QString password;
    QString authorization;
};

Values valuesOf(const HostStartViewModel &vm)
{
    return {vm.rememberMe(), vm.peerID(), vm.password(), vm.authorization()};
}

// A second process of this program: it builds a view model, waits for the restore and prints
// the four values, as the next run of the app would find them.
int restoreProbe()
{
    // Declared before the view model so that it is destroyed after it. The HostApi keeps the
    // program's registry entry tied to this local object, which is why the registry is cleared
    // before returning.
    QNetworkAccessManager nam;
    // The view model cannot be constructed without a HostApi, so one is registered although the
    // probe never starts a host and nothing is sent to this address.
    ServiceRegistry::instance().registerService<HostApi>(
        makeHostApi(&nam, QStringLiteral("https://127.0.0.1:9/")));
    HostStartViewModel vm;
    // The flag is checked first because a signal emitted before the spy exists would be missed and
    // the wait would run to its limit. A restore that takes longer than 20 seconds ends the
    // process with exit code 2, which the parent test sees as a failure.
    if (!vm.hasLoadedSavedUser()) {
        QSignalSpy loaded(&vm, &HostStartViewModel::savedUserLoaded);
        if (!loaded.wait(20000))
            return 2;
    }
    const QJsonObject out {{QStringLiteral("rememberMe"), vm.rememberMe()},
        {QStringLiteral("peerID"), vm.peerID()}, {QStringLiteral("password"), vm.password()},
        {QStringLiteral("authorization"), vm.authorization()}};
    // The parent parses the whole of standard output as one JSON document, so nothing else may be
    // printed there.
    std::fputs(QJsonDocument(out).toJson(QJsonDocument::Compact).constData(), stdout);
    std::fflush(stdout);
    ServiceRegistry::instance().clear();
    return 0;
}

} // namespace

// The data tables use Values as a column type, which QTest handles through the meta-type system.
// The macro has to stand outside any namespace, hence its place after the anonymous one.
Q_DECLARE_METATYPE(Values)

class TestHostStartViewModel : public QObject
{
    Q_OBJECT

    QTemporaryDir m_config;
    std::unique_ptr<QNetworkAccessManager> m_nam;
    std::unique_ptr<ScriptedServer> m_server;

    // Replaces the registered HostApi. Clearing first drops the one from init(), so a test can
    // point at another address; it must do so before it builds the view model, whose constructor
    // needs a HostApi.
    void useBackendAt(const QString &baseUrl)
    {
        ServiceRegistry::instance().clear();
        ServiceRegistry::instance().registerService<HostApi>(makeHostApi(m_nam.get(), baseUrl));
    }

    // Sets the fields through the public setters and does not wait for the restore. A restore that
    // ends later overwrites these values, so most tests call restoredViewModel() first.
    static void fill(HostStartViewModel &vm, const Values &v)
    {
        vm.setPeerID(v.peerID);
        vm.setPassword(v.password);
        vm.setAuthorization(v.authorization);
        vm.setRememberMe(v.rememberMe);
    }

    // Runs the start to its end and turns the outcome into text: an empty string means success,
    // otherwise it is the text of the exception.
    static QString startAndReport(HostStartViewModel &vm) { return failureOf(vm.startHost()); }

    // Compares field by field so that a failure names the field. A failing QCOMPARE returns from
    // this helper and marks the test as failed, but the calling slot carries on.
    static void compareValues(const Values &actual, const Values &expected)
    {
        QCOMPARE(actual.rememberMe, expected.rememberMe);
        QCOMPARE(actual.peerID, expected.peerID);
        QCOMPARE(actual.password, expected.password);
        QCOMPARE(actual.authorization, expected.authorization);
    }

    // The stored state after an earlier run's save of alice.
    static void seedAlice()
    {
        // The preference texts of both secrets are empty and the real values sit in the credential
        // storage, the same split that successWithRememberMeStoresAllFour expects after a save.
        seed({{kRememberMe, true}, {kPeerID, QStringLiteral("alice")}, {kPassword, QString()},
                 {kAuthorization, QString()}},
            {{kPassword, QStringLiteral("alice-secret")},
                {kAuthorization, QStringLiteral("alice-code")}});
    }

    // Used after an operation that must leave the stores alone. The flag is compared as text
    // because the settings file gives a bool back as "true".
    static void verifyAliceStillStored()
    {
        QSettings s = settings();
        QCOMPARE(s.value(kRememberMe).toString(), QStringLiteral("true"));
        QCOMPARE(s.value(kPeerID).toString(), QStringLiteral("alice"));
        QCOMPARE(s.value(kPassword).toString(), QString());
        QCOMPARE(s.value(kAuthorization).toString(), QString());
        QCOMPARE(secretFor(kPassword), std::optional<QByteArray>("alice-secret"));
        QCOMPARE(secretFor(kAuthorization), std::optional<QByteArray>("alice-code"));
    }

private slots:
    void initTestCase()
    {
        // Has to come before the first access to the preferences. The directory is a member, so it
        // lasts as long as the test object.
        isolatePreferences(m_config);
        // The stores must be the real ones of the session, not some fallback.
        QVERIFY2(qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS"),
            "run through scripts/test.sh (D-Bus session with gnome-keyring)");
    }

    void init()
    {
        // Runs before each test and each data row. The network manager and the listening server
        // must both exist before useBackendAt(), which passes the one to the HostApi and takes the
        // address from the other.
        m_nam = std::make_unique<QNetworkAccessManager>();
        m_server = std::make_unique<ScriptedServer>();
        QVERIFY(m_server->isListening());
        m_server->setJson("/host/start", kStarted);
        useBackendAt(m_server->baseUrl());
        clear();
    }

    void cleanup()
    {
        // The registry goes first because its HostApi was made with a raw pointer to m_nam.
        // Credential jobs are then drained, so that a late write or delete cannot land in the
        // stores of the next test.
        ServiceRegistry::instance().clear();
        QVERIFY(CredentialStorage::waitForPendingJobs(QDeadlineTimer(20000)));
        m_server.reset();
        m_nam.reset();
    }

    void constructionNeedsHostApi()
    {
        // Undoes the registration made by init().
        ServiceRegistry::instance().clear();
        QVERIFY_THROWS_EXCEPTION(AppException, HostStartViewModel());
    }

    void constructionDoesNotWaitForTheStore()
    {
        seedAlice();
        HostStartViewModel vm;
        // The restore is asynchronous: straight after construction the preferences are still
        // pending and the fields have their defaults, although alice is stored.
        QVERIFY(!vm.preferences().isSettled());
        compareValues(valuesOf(vm), {false, {}, {}, {}});
        // Attaching the spy after construction loses nothing, since the event loop has not run in
        // between.
        QSignalSpy loaded(&vm, &HostStartViewModel::savedUserLoaded);
        QVERIFY(loaded.wait(20000));
        compareValues(valuesOf(vm),
            {true, QStringLiteral("alice"), QStringLiteral("alice-secret"),
                QStringLiteral("alice-code")});
    }

    void restoresWhatAnEarlierRunLeft_data()
    {
        QTest::addColumn<QVariantMap>("preferences");
        QTest::addColumn<QVariantMap>("secrets");
        QTest::addColumn<Values>("expected");

        const QVariantMap secrets {{kPassword, QStringLiteral("kept-secret")},
            {kAuthorization, QStringLiteral("kept-code")}};
        // Holds no remember-me entry, so a row that uses it unchanged tests the absent flag.
        const QVariantMap texts {{kPeerID, QStringLiteral("bob")},
            {kPassword, QStringLiteral("plain-secret")},
            {kAuthorization, QStringLiteral("plain-code")}};
        // Takes the map by value, so the shared texts stay as they are for the following rows.
        auto with = [](QVariantMap m, const QString &key, const QVariant &v) {
            m.insert(key, v);
            return m;
        };

        QTest::newRow("first run, nothing stored")
            << QVariantMap() << QVariantMap() << Values {false, {}, {}, {}};
        // The flag decides for all fields: without it, neither the texts nor the secrets reach the
        // view model.
        QTest::newRow("remember-me false, texts and secrets stored")
            << with(texts, kRememberMe, false) << secrets << Values {false, {}, {}, {}};
        QTest::newRow("remember-me absent, texts stored")
            << texts << secrets << Values {false, {}, {}, {}};
        QTest::newRow("remember-me of another kind reads as absent") << with(
            texts, kRememberMe, QStringLiteral("yes")) << secrets << Values {false, {}, {}, {}};
        QTest::newRow("remember-me true, no texts")
            << QVariantMap {{kRememberMe, true}} << QVariantMap() << Values {true, {}, {}, {}};
        // An INI file stores a bool as text, so a later run reads the string "true" and must
        // accept it as set, while "yes" in the row above is not accepted.
        QTest::newRow("remember-me as the file gives it back")
            << with(texts, kRememberMe, QStringLiteral("true")) << QVariantMap()
            << Values {true, QStringLiteral("bob"), QStringLiteral("plain-secret"),
                   QStringLiteral("plain-code")};
        QTest::newRow("credential storage wins over the preference text")
            << with(texts, kRememberMe, true) << secrets
            << Values {true, QStringLiteral("bob"), QStringLiteral("kept-secret"),
                   QStringLiteral("kept-code")};
        // Each secret is looked up separately. The password is missing from the credential storage
        // and falls back to "plain-secret", while the authorization is found there and gives
        // "kept-code" rather than "plain-code".
        QTest::newRow("password only in the preference store")
            << with(texts, kRememberMe, true)
            << QVariantMap {{kAuthorization, QStringLiteral("kept-code")}}
            << Values {true, QStringLiteral("bob"), QStringLiteral("plain-secret"),
                   QStringLiteral("kept-code")};
        QTest::newRow("secrets only in the credential storage")
            << QVariantMap {{kRememberMe, true}, {kPeerID, QStringLiteral("bob")}} << secrets
            << Values {true, QStringLiteral("bob"), QStringLiteral("kept-secret"),
                   QStringLiteral("kept-code")};
    }

    void restoresWhatAnEarlierRunLeft()
    {
        QFETCH(QVariantMap, preferences);
        QFETCH(QVariantMap, secrets);
        QFETCH(Values, expected);
        seed(preferences, secrets);
        const auto vm = restoredViewModel();
        QVERIFY(vm);
        compareValues(valuesOf(*vm), expected);
    }

    void restoreNotifiesOnlyWhatChanged()
    {
        // No password is stored, so the restore changes the flag from false to true and the peer
        // ID from "" to "bob", and leaves the password alone.
        seed({{kRememberMe, true}, {kPeerID, QStringLiteral("bob")}}, {});
        auto vm = std::make_unique<HostStartViewModel>();
        QSignalSpy rememberMe(vm.get(), &HostStartViewModel::rememberMeChanged);
        QSignalSpy peerID(vm.get(), &HostStartViewModel::peerIDChanged);
        QSignalSpy password(vm.get(), &HostStartViewModel::passwordChanged);
        QSignalSpy loaded(vm.get(), &HostStartViewModel::savedUserLoaded);
        QVERIFY(loaded.wait(20000));
        QCOMPARE(rememberMe.count(), 1);
        QCOMPARE(peerID.count(), 1);
        QCOMPARE(password.count(), 0); // "" stays ""
    }

    void restoreReplacesWhatWasCopiedInBeforeIt()
    {
        seedAlice();
        HostStartViewModel vm;
        // These values are set while the restore is still pending. It replaces all four when it
        // ends, including the flag, which goes from false back to true.
        fill(vm, {false, QStringLiteral("typed"), QStringLiteral("typed-pw"), QStringLiteral("x")});
        QSignalSpy loaded(&vm, &HostStartViewModel::savedUserLoaded);
        QVERIFY(loaded.wait(20000));
        compareValues(valuesOf(vm),
            {true, QStringLiteral("alice"), QStringLiteral("alice-secret"),
                QStringLiteral("alice-code")});
    }

    void missingInputIsRefusedAndNothingIsSent_data()
    {
        QTest::addColumn<Values>("input");
        // Each row leaves at least one text empty. The last one also turns remember-me off, to
        // show that the check does not depend on it.
        QTest::newRow("all empty") << Values {true, {}, {}, {}};
        QTest::newRow("account empty")
            << Values {true, {}, QStringLiteral("p"), QStringLiteral("c")};
        QTest::newRow("password empty")
            << Values {true, QStringLiteral("a"), {}, QStringLiteral("c")};
        QTest::newRow("pairing code empty")
            << Values {false, QStringLiteral("a"), QStringLiteral("p"), {}};
    }

    void missingInputIsRefusedAndNothingIsSent()
    {
        QFETCH(Values, input);
        // Alice is stored beforehand so that a stray save or a stray forget would both show up at
        // the end.
        seedAlice();
        const auto vm = restoredViewModel();
        QVERIFY(vm);
        fill(*vm, input);
        // The message is the same for every row, whichever field is missing.
        QCOMPARE(startAndReport(*vm),
            QStringLiteral(
                "Exception: Please enter your Access Code, Password and Authorization."));
        QCOMPARE(m_server->requests().size(), 0);
        QCOMPARE(CredentialStorage::pendingJobs(), 0);
        compareValues(valuesOf(*vm), input);
        verifyAliceStillStored();
    }

    void blanksAreSentAsEntered()
    {
        const auto vm = restoredViewModel();
        QVERIFY(vm);
        // A field of blanks counts as filled in and is not trimmed.
        fill(*vm, {false, QStringLiteral("   "), QStringLiteral(" p w "), QStringLiteral("\t")});
        QCOMPARE(startAndReport(*vm), QString());
        QCOMPARE(m_server->requestCount("/host/start"), 1);
        const ScriptedServer::Request request = m_server->lastRequest("/host/start");
        QCOMPARE(request.method, QByteArray("POST"));
        // The comparison is byte for byte, so it also fixes the order of the keys. In the raw
        // string \t is a backslash and a letter, the JSON escape for the entered tab. The
        // remember-me choice is not part of the request.
        QCOMPARE(request.body,
            QByteArray(R"({"peerID":"   ","password":" p w ","authorization":"\t"})"));
    }

    void successWithRememberMeStoresAllFour()
    {
        const auto vm = restoredViewModel();
        QVERIFY(vm);
        // The characters =, ; and " have a meaning in INI syntax, and the quote also needs
        // escaping in JSON, so this password exercises the encoding on its way to the host and to
        // the stores.
        fill(*vm,
            {true, QStringLiteral("carol"), QStringLiteral("pa=ss;word\"1"),
                QStringLiteral("PAIR-42")});
        QCOMPARE(startAndReport(*vm), QString());
        // A successful start does not wait for the credential jobs it began, so they must be
        // finished before the secrets are read.
        QTRY_COMPARE_WITH_TIMEOUT(CredentialStorage::pendingJobs(), 0, 20000);

        // The secrets are in the credential storage only.
        QCOMPARE(secretFor(kPassword), std::optional<QByteArray>("pa=ss;word\"1"));
        QCOMPARE(secretFor(kAuthorization), std::optional<QByteArray>("PAIR-42"));
        const QByteArray items = allSecretsOfTheApp();
        // One item for each secret, with no duplicate or leftover entry.
        QCOMPARE(items.count("schema = org.qt.keychain"), 2);

        // The file reaches the disk in the background, with "" in place of each secret.
        QTRY_VERIFY_WITH_TIMEOUT(preferenceFileValue(kPeerID) == QByteArray("carol"), 10000);
        QCOMPARE(preferenceFileValue(kRememberMe), std::optional<QByteArray>("true"));
        QCOMPARE(preferenceFileValue(kPassword), std::optional<QByteArray>(""));
        QCOMPARE(preferenceFileValue(kAuthorization), std::optional<QByteArray>(""));
        const QByteArray bytes = preferenceFileBytes();
        // The fragment "pa=ss" ends before the quote character. An INI file would write that quote
        // escaped, so a search for the whole password could miss it.
        QVERIFY2(!bytes.contains("pa=ss") && !bytes.contains("PAIR-42"), bytes.constData());

        // The next view model restores all four.
        const auto next = restoredViewModel();
        QVERIFY(next);
        compareValues(valuesOf(*next),
            {true, QStringLiteral("carol"), QStringLiteral("pa=ss;word\"1"),
                QStringLiteral("PAIR-42")});
    }

    void theNextRunRestoresWhatWasSaved()
    {
        const auto vm = restoredViewModel();
        QVERIFY(vm);
        fill(*vm,
            {true, QStringLiteral("dave"), QStringLiteral("d-secret"), QStringLiteral("d-code")});
        QCOMPARE(startAndReport(*vm), QString());
        QTRY_COMPARE_WITH_TIMEOUT(CredentialStorage::pendingJobs(), 0, 20000);
        // The other process sees just what has been persisted, so both the credential jobs and the
        // preference file must be complete before it starts.
        QTRY_VERIFY_WITH_TIMEOUT(preferenceFileValue(kPeerID) == QByteArray("dave"), 10000);

        QProcess probe;
        // Runs this same executable; main() recognises the argument and calls restoreProbe()
        // instead of the tests.
        probe.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--restore-probe")});
        // Longer than the 20 seconds the probe allows itself, so a restore that never ends shows
        // up as exit code 2 and not as a process that is still running.
        QVERIFY(probe.waitForFinished(30000));
        QCOMPARE(probe.exitCode(), 0);
        const QJsonObject restored
            = QJsonDocument::fromJson(probe.readAllStandardOutput()).object();
        QCOMPARE(restored.value("rememberMe").toBool(), true);
        QCOMPARE(restored.value("peerID").toString(), QStringLiteral("dave"));
        QCOMPARE(restored.value("password").toString(), QStringLiteral("d-secret"));
        QCOMPARE(restored.value("authorization").toString(), QStringLiteral("d-code"));
    }

    void successWithoutRememberMeForgetsAnEarlierUser()
    {
        seedAlice();
        const auto vm = restoredViewModel();
        QVERIFY(vm);
        fill(*vm,
            {false, QStringLiteral("erin"), QStringLiteral("e-secret"), QStringLiteral("e-code")});
        QCOMPARE(startAndReport(*vm), QString());
        QTRY_COMPARE_WITH_TIMEOUT(CredentialStorage::pendingJobs(), 0, 20000);

        // The items must be gone altogether; an item with an empty value would fail here.
        QVERIFY(!secretFor(kPassword));
        QVERIFY(!secretFor(kAuthorization));
        // Unlike the secrets, the preference keys stay in the file with empty texts, and the flag
        // is written as "false". The file still names alice until the background write arrives,
        // hence the wait.
        QTRY_VERIFY_WITH_TIMEOUT(preferenceFileValue(kPeerID) == QByteArray(""), 10000);
        QCOMPARE(preferenceFileValue(kRememberMe), std::optional<QByteArray>("false"));
        QCOMPARE(preferenceFileValue(kPassword), std::optional<QByteArray>(""));
        QCOMPARE(preferenceFileValue(kAuthorization), std::optional<QByteArray>(""));
        // Forgetting touches only the stores: this run keeps what was entered.
        compareValues(valuesOf(*vm),
            {false, QStringLiteral("erin"), QStringLiteral("e-secret"), QStringLiteral("e-code")});

        const auto next = restoredViewModel();
        QVERIFY(next);
        compareValues(valuesOf(*next), {false, {}, {}, {}});
    }

    void aFailedStartStoresAndClearsNothing_data()
    {
        QTest::addColumn<QByteArray>("reply"); // empty: nothing listens
        QTest::addColumn<bool>("rememberMe");
        QTest::addColumn<QString>("expectedPrefix");

        const QByteArray refused = R"({"code":4001,"message":"pairing code expired","data":{}})";
        // The code says success but the "data" object is missing, so decoding fails.
        const QByteArray undecodable = R"({"code":2000,"message":"started"})";
        const QString refusedText
            = QStringLiteral("Exception: Failed to start host: pairing code expired");
        const QString transportText = QStringLiteral("TransportError [connection error]: ");
        // Three kinds of failure with the box on and off give six rows. The box matters because a
        // success would save with it on and forget with it off, and neither may happen here.
        for (bool rememberMe : {true, false}) {
            const char *box = rememberMe ? "remember-me on" : "remember-me off";
            QTest::addRow("refused, %s", box) << refused << rememberMe << refusedText;
            QTest::addRow("nothing listening, %s", box)
                << QByteArray() << rememberMe << transportText;
            // An empty prefix tells the test to check for a DecodingError by type instead of
            // comparing the text.
            QTest::addRow("undecodable reply, %s", box) << undecodable << rememberMe << QString();
        }
    }

    void aFailedStartStoresAndClearsNothing()
    {
        QFETCH(QByteArray, reply);
        QFETCH(bool, rememberMe);
        QFETCH(QString, expectedPrefix);
        // The backend is chosen before restoredViewModel() constructs the view model.
        if (reply.isEmpty())
            useBackendAt(QStringLiteral("https://127.0.0.1:%1/").arg(ScriptedServer::unusedPort()));
        else
            m_server->setJson("/host/start", reply);
        seedAlice();
        const auto vm = restoredViewModel();
        QVERIFY(vm);
        // Taken after the restore and before the start, so a later difference can come only from
        // what follows.
        const QByteArray fileBefore = preferenceFileBytes();
        const Values input {rememberMe, QStringLiteral("frank"), QStringLiteral("f-secret"),
            QStringLiteral("f-code")};
        fill(*vm, input);

        bool decodingFailure = false;
        QString text;
        // The failure is caught here and not through startAndReport(), because the type of the
        // exception is needed as well as its text.
        try {
            waitForTask(vm->startHost());
        } catch (const DecodingError &e) {
            decodingFailure = true;
            text = e.toString();
        } catch (...) {
            text = failureText(std::current_exception());
        }
        // The text stays empty when nothing was thrown, so this line catches a start that
        // succeeded.
        QVERIFY2(!text.isEmpty(), "the start must fail");
        if (expectedPrefix.isEmpty())
            QVERIFY2(decodingFailure, qPrintable(text));
        else
            QVERIFY2(text.startsWith(expectedPrefix), qPrintable(text));

        // Nothing was started in the background, and the stores are as they were.
        QCOMPARE(CredentialStorage::pendingJobs(), 0);
        // Lets the event loop run for a while, so that a delayed write or job would appear before
        // the second check.
        QTest::qWait(200);
        QCOMPARE(CredentialStorage::pendingJobs(), 0);
        QCOMPARE(preferenceFileBytes(), fileBefore);
        verifyAliceStillStored();
        compareValues(valuesOf(*vm), input);
    }

    void aSecondStartAfterAForgetStoresAgain()
    {
        const auto vm = restoredViewModel();
        QVERIFY(vm);
        // The three starts queue their credential jobs without waiting in between: write g1 and
        // c1, delete both, write g2 and c1. If the delete ran last, no secret would be left.
        fill(*vm, {true, QStringLiteral("gina"), QStringLiteral("g1"), QStringLiteral("c1")});
        QCOMPARE(startAndReport(*vm), QString());
        vm->setRememberMe(false);
        QCOMPARE(startAndReport(*vm), QString());
        vm->setRememberMe(true);
        vm->setPassword(QStringLiteral("g2"));
        QCOMPARE(startAndReport(*vm), QString());
        QTRY_COMPARE_WITH_TIMEOUT(CredentialStorage::pendingJobs(), 0, 20000);
        // The credential storage runs its jobs in the order they were started.
        QCOMPARE(secretFor(kPassword), std::optional<QByteArray>("g2"));
        // The pairing code was never changed, yet it has to be written again because the second
        // start deleted it.
        QCOMPARE(secretFor(kAuthorization), std::optional<QByteArray>("c1"));
        QCOMPARE(m_server->requestCount("/host/start"), 3);
    }

    void aDamagedStoreIsNeitherReadNorWritten()
    {
        seedAlice();
        // A section header without its bracket: QSettings refuses the whole file.
        const QByteArray damaged = "[General\nhost.rememberMe=true\nhost.peerID=alice\n";
        {
            // The inner block closes the file, and so flushes the damaged text to disk, before the
            // view model reads it.
            QFile f(preferenceFile());
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(damaged);
        }
        const auto vm = restoredViewModel();
        QVERIFY(vm);
        // Alice's secrets are still intact in the credential storage, but without a readable flag
        // they are not restored.
        compareValues(valuesOf(*vm), {false, {}, {}, {}});

        // Covers both the save and the forget path. The host start itself succeeds each time; just
        // the storing is left out.
        for (bool rememberMe : {true, false}) {
            fill(*vm,
                {rememberMe, QStringLiteral("hank"), QStringLiteral("h"), QStringLiteral("c")});
            QCOMPARE(startAndReport(*vm), QString());
            QCOMPARE(CredentialStorage::pendingJobs(), 0);
        }
        QTest::qWait(200);
        QCOMPARE(preferenceFileBytes(), damaged);
        QCOMPARE(secretFor(kPassword), std::optional<QByteArray>("alice-secret"));
        QCOMPARE(secretFor(kAuthorization), std::optional<QByteArray>("alice-code"));
    }

    void flushHooksPersistAtOnce()
    {
        const auto vm = restoredViewModel(); // holds the one store of this run
        QVERIFY(vm);
        QVERIFY(vm->preferences().isSettled());
        std::shared_ptr<PreferenceStore> store;
        // A coroutine is needed to await the pending store. It hands the result out through a
        // pointer, so the target must outlive the task; waitForTask() runs it to the end while
        // store is in scope.
        auto take = [](Pending<std::shared_ptr<PreferenceStore>> pending,
                        std::shared_ptr<PreferenceStore> *out) -> QCoro::Task<void> {
            *out = co_await pending;
        };
        waitForTask(take(vm->preferences(), &store));
        QVERIFY(store);

        // No event-loop turn between the write and the check: only the hook can have synced.
        store->writeText(kPeerID, QStringLiteral("flushed"));
        // The write is held in memory at this point and the file has no such key yet, which shows
        // that the later value comes from the flush hook.
        QCOMPARE(preferenceFileValue(kPeerID), std::nullopt);
        Shutdown::runFlushHooks(QDeadlineTimer(20000));
        QCOMPARE(preferenceFileValue(kPeerID), std::optional<QByteArray>("flushed"));

        CredentialStorage::write(kPassword, QStringLiteral("flushed-secret"));
        // Shows that the write is still queued; otherwise the check after the hook would prove
        // nothing.
        QVERIFY(CredentialStorage::pendingJobs() > 0);
        Shutdown::runFlushHooks(QDeadlineTimer(20000));
        QCOMPARE(CredentialStorage::pendingJobs(), 0);
        QCOMPARE(secretFor(kPassword), std::optional<QByteArray>("flushed-secret"));
    }

    void registeredForQmlAsTheRegistryInstance()
    {
        auto &registry = ServiceRegistry::instance();
        // The registry takes ownership and returns a reference, which stays valid until cleanup()
        // clears the registry.
        auto &vm = registry.registerService(std::make_unique<HostStartViewModel>());
        // Called twice to show that QML gets the registered object each time and not a new one.
        QCOMPARE(HostStartViewModelForeign::create(nullptr, nullptr), &vm);
        QCOMPARE(HostStartViewModelForeign::create(nullptr, nullptr), &vm);
        // The QML engine must not delete an object that the registry owns, or it would be
        // destroyed twice.
        QCOMPARE(QJSEngine::objectOwnership(&vm), QJSEngine::CppOwnership);
        QSignalSpy loaded(&vm, &HostStartViewModel::savedUserLoaded);
        // The flag is tested first in case the restore has already ended; then the signal would
        // not come again.
        QVERIFY(vm.hasLoadedSavedUser() || loaded.wait(20000));
    }
};

int main(int argc, char *argv[])
{
    // Created before the branch because the probe also needs an event loop for its restore.
    QCoreApplication app(argc, argv);
    // Handled before QTest::qExec(), which would reject the argument as an unknown option.
    if (argc > 1 && qstrcmp(argv[1], "--restore-probe") == 0)
        return restoreProbe();
    TestHostStartViewModel test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_host_start_view_model.moc"
