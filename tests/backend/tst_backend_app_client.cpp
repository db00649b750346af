// The app's own control-API client (HttpHostApi) against the real VantorelleBackend.exe on
// port 60703: every reply decodes into its record, with the values the screens rely on.
#include "backend_rig.h"

#include "api/http_host_api.h"
#include "task_runner.h"

#include <QNetworkAccessManager>

using namespace BackendRig;

// Runs one backend process on an empty data directory and takes a host through its life by client
// calls: stopped, started, refused a second start, stopped again. The steps share that process, so
// each expectation rests on the calls before it and steps can't be reordered freely. Each reply is
// first checked for a value and only then read. Once the process has exited, its output and data
// files are searched for the password and the pairing code.
class TestBackendAppClient : public QObject
{
    Q_OBJECT

private slots:
    void roundTrip();

private:
    QNetworkAccessManager m_nam;
};

void TestBackendAppClient::roundTrip()
{
    QTemporaryDir data;
    BackendProcess backend(data.path());
    QVERIFY(backend.startAndWait());
    // The base address exactly as the app wires it.
    HttpHostApi api(&m_nam, QStringLiteral("https://127.0.0.1:60703/"));
    const QString password = QStringLiteral("app-client-password");
    const QString code = QStringLiteral("app-client-code");

    auto status = runTask(api.getHostStatus());
    QVERIFY(status.value);
    QCOMPARE(status.value->code, 2000);
    // The record's data is optional as well, so it has to be checked before the next line
    // dereferences it.
    QVERIFY(status.value->data);
    QCOMPARE(status.value->data->status, std::optional<qint64>(-1));

    auto self = runTask(api.getHostSelf());
    QVERIFY(self.value);
    // Without a running host there is no own ID to report, yet the reply still decodes: a code, a
    // message and an empty ID.
    QCOMPARE(self.value->code, 4041);
    QVERIFY(!self.value->message.isEmpty());
    QVERIFY(self.value->data.selfPeerID.isEmpty());

    auto clients = runTask(api.getClientInfo());
    QVERIFY(clients.value);
    QCOMPARE(clients.value->code, 2000);
    QVERIFY(clients.value->data.clients.isEmpty());

    auto started = runTask(api.startHost({QStringLiteral("frank"), password, code}));
    QVERIFY(started.value);
    QCOMPARE(started.value->code, 2000);

    status = runTask(api.getHostStatus());
    QVERIFY(status.value);
    QCOMPARE(status.value->data->status, std::optional<qint64>(0));
    self = runTask(api.getHostSelf());
    QVERIFY(self.value);
    QCOMPARE(self.value->code, 2000);
    QCOMPARE(self.value->data.selfPeerID, QStringLiteral("frank"));
    clients = runTask(api.getClientInfo());
    QVERIFY(clients.value);
    QCOMPARE(clients.value->code, 2000);
    QVERIFY(clients.value->data.clients.isEmpty());

    // A refusal decodes too, and its message is what the screen shows after its prefix.
    auto refused = runTask(api.startHost({QStringLiteral("frank"), QStringLiteral("other"), code}));
    QVERIFY(refused.value);
    QCOMPARE(refused.value->code, 4011);
    // The first start created the account "frank" in the fresh data directory. Name and code are
    // the same here, so only the changed password can cause the refusal.
    QCOMPARE(refused.value->message, QStringLiteral("wrong password for account \"frank\""));

    auto stopped = runTask(api.stopHost());
    QVERIFY(stopped.value);
    QCOMPARE(stopped.value->code, 2000);
    status = runTask(api.getHostStatus());
    QVERIFY(status.value);
    QCOMPARE(status.value->data->status, std::optional<qint64>(-1));

    backend.signal(SIGTERM);
    QVERIFY(backend.waitForExit());
    QCOMPARE(backend.process().exitCode(), 0);
    // Searched after the exit, when the process can't write any more.
    for (const QString &secret : {password, code}) {
        QVERIFY(!backend.output().contains(secret.toUtf8()));
        QVERIFY(!allFileContents(data.path()).contains(secret.toUtf8()));
    }
}

QTEST_GUILESS_MAIN(TestBackendAppClient)
#include "tst_backend_app_client.moc"
