/*
 * Tests HostInfoViewModel over real HTTP: a ScriptedServer answers with canned bodies, and a
 * HostApi on a QNetworkAccessManager carries the requests. Before a test, init builds the server
 * and network manager and points the console sink at m_lines; the test then scripts the replies
 * and calls makeViewModel. It drives the view model with startRefresh or refreshOnce and waits for
 * refreshesUnderWay to fall to zero. Results are read from the getters, signal spies, the server's
 * request log and the lines written to the console. cleanup stops the refresh, releases held
 * replies and tears the objects down, users before what they use.
 */
#include "api/host_api.h"
#include "common/console.h"
#include "platform/runtime/service_registry.h"
#include "screens/host_info_view_model.h"
#include "scripted_server.h"
#include "task_runner.h"

#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QTest>

using namespace std::chrono_literals;
using Behaviour = ScriptedServer::Behaviour;

namespace {
// Long enough that only the refresh made at once by startRefresh runs.
constexpr auto kOneShot = 1h;
// Short enough that several ticks come within a test.
constexpr auto kFast = 40ms;

// These paths are the keys for scripting replies as well as for counting requests, so they must
// equal the path the server records, leading slash included.
const QByteArray kStatusPath = "/host/status";
const QByteArray kSelfPath = "/host/self";
const QByteArray kClientInfoPath = "/host/clientInfo";
const QByteArray kStopPath = "/host/stop";

QByteArray statusBody(qint64 status)
{
    // statusBody(3) ends in "data":{"status":3}}, the last two braces closing data and the whole
    // reply. There is no relay object in it, so a reply built here also stands for a host without
    // a relay.
    return R"({"code":2000,"message":"ok","data":{"status":)" + QByteArray::number(status) + "}}";
}
QByteArray selfBody(const QByteArray &peer)
{
    // The peer is pasted in unescaped, so it must not hold a quote or a backslash.
    return R"({"code":2000,"message":"ok","data":{"selfPeerID":")" + peer + "\"}}";
}
QByteArray clientsBody(const QByteArray &clients)
{
    // Takes the inside of the clients object without its braces, for example "peer-c":9. An empty
    // argument gives "clients":{}, a valid reply with no clients.
    return R"({"code":2000,"message":"ok","data":{"clients":{)" + clients + "}}}";
}

// The text a task fails with, once it has ended.
template<typename T>
QString failureOf(QCoro::Task<T> task)
{
    // QCoro::Task can be moved but not copied. The wait runs the event loop, without which no
    // network reply would arrive and the task could not end; it gives up after 20 seconds.
    auto outcome = runSettled(std::move(task));
    if (!QTest::qWaitFor([&] { return outcome->done; }, 20000))
        return QStringLiteral("(still running)");
    // The bracketed texts are returned instead of failing here, because the QVERIFY macros need a
    // function returning void. The caller's comparison then fails and shows them.
    return outcome->failure.value_or(QStringLiteral("(no failure)"));
}

// The same pairs, in the same order, as the client body in serveAllOk. The order is not
// alphabetical, so change both together.
ClientMap twoClients()
{
    return {{QStringLiteral("peer-b"), 3}, {QStringLiteral("peer-a"), 1}};
}

} // namespace

// Qt Test runs init and cleanup around each test function, and again for each data row, so no row
// sees the objects of the row before. A slot named with the suffix _data fills the table for the
// test of the same name and is not run as a test itself.
class TestHostInfoViewModel : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<ScriptedServer> m_server;
    std::unique_ptr<QNetworkAccessManager> m_nam;
    // Not owned here: the object is handed to the registry. Tests use this pointer to call the API
    // beside the view model, and it is valid until cleanup clears the registry.
    HostApi *m_api = nullptr;
    std::unique_ptr<HostInfoViewModel> m_vm;
    // Collects console lines for the whole test, across several refreshes. A test that expects one
    // line therefore also proves that its earlier refreshes wrote none.
    QStringList m_lines;

    // Registers a HostApi on `baseUrl` (the scripted server by default), then the view model.
    HostInfoViewModel &makeViewModel(
        std::chrono::milliseconds period, const QString &baseUrl = QString())
    {
        // The API gets a plain pointer to m_nam, so m_nam has to outlive it; cleanup keeps to that
        // order.
        auto api = makeHostApi(m_nam.get(), baseUrl.isEmpty() ? m_server->baseUrl() : baseUrl);
        m_api = &ServiceRegistry::instance().registerService<HostApi>(std::move(api));
        // The view model is handed just the period here. Its API is the registered one, as
        // initialValues checks by address, which is why registration comes first.
        m_vm = std::make_unique<HostInfoViewModel>(period);
        return *m_vm;
    }

    // The baseline of good replies: status 3, peer-self and two clients. Tests call it first and
    // then script the path they care about again, since calling it later would overwrite their
    // reply.
    void serveAllOk()
    {
        m_server->setJson(kStatusPath, statusBody(3));
        m_server->setJson(kSelfPath, selfBody("peer-self"));
        m_server->setJson(kClientInfoPath, clientsBody(R"("peer-b":3,"peer-a":1)"));
        m_server->setJson(kStopPath, R"({"code":2000,"message":"ok","data":{}})");
    }

    // The refresh startRefresh makes at once, waited for to its end.
    void refreshOnce()
    {
        // Starts from a stopped state whatever the test left running, and stopping twice does no
        // harm. This lets a test call refreshOnce repeatedly, with one new refresh each time.
        m_vm->stopRefresh();
        m_vm->startRefresh();
        // Works because startRefresh has already counted its refresh when it returns; a count
        // still at zero would end the wait at once, before any reply.
        QTRY_COMPARE(m_vm->refreshesUnderWay(), 0);
        m_vm->stopRefresh();
    }

private slots:
    void init()
    {
        m_server = std::make_unique<ScriptedServer>();
        // A failure in init makes Qt Test skip the test body, so a server that cannot listen shows
        // up here and not as a row of transport errors.
        QVERIFY(m_server->isListening());
        m_nam = std::make_unique<QNetworkAccessManager>();
        m_lines.clear();
        Console::setSink([this](const QString &line) { m_lines << line; });
    }

    void cleanup()
    {
        // Stopping comes before the wait below: with kFast, new ticks would otherwise keep adding
        // refreshes and the count might not settle at zero.
        if (m_vm) {
            m_vm->stopRefresh();
            // Release held requests so nothing is left waiting on the client.
            for (const QByteArray &path : {kStatusPath, kSelfPath, kClientInfoPath, kStopPath})
                m_server->setBehaviour(path, Behaviour::Reply);
            QTRY_COMPARE(m_vm->refreshesUnderWay(), 0);
        }
        // The order matters. The view model goes before the API it calls, the API before the
        // network manager it was given, and the server last of these. The sink captures this
        // fixture, so it is replaced once nothing here can write through it.
        m_vm.reset();
        ServiceRegistry::instance().clear();
        m_api = nullptr;
        m_nam.reset();
        m_server.reset();
        Console::setSink({});
    }

    // The values a page shows before any reply: the text "loading" for the peer, and -1 for the
    // status, which is also what a reply without a status gives later on.
    void initialValues()
    {
        auto &vm = makeViewModel(kOneShot);
        QCOMPARE(&vm.hostApi(), m_api);
        QCOMPARE(vm.selfPeerID(), u"loading");
        QCOMPARE(vm.status(), -1);
        QCOMPARE(vm.statusText(), u"-1");
        QVERIFY(vm.clients().isEmpty());
        QCOMPARE(vm.clientList()->rowCount(), 0);
        QVERIFY(!vm.isRefreshing());
        QCOMPARE(vm.refreshPeriod(), kOneShot);
        QCOMPARE(HostInfoViewModel::kRefreshPeriod, 2000ms);
        QVERIFY(m_server->requests().isEmpty());
    }

    void refreshAsksInOrderAndStores()
    {
        serveAllOk();
        auto &vm = makeViewModel(kOneShot);
        vm.startRefresh();
        QVERIFY(vm.isRefreshing());
        QTRY_COMPARE(vm.refreshesUnderWay(), 0);
        QStringList paths;
        // Turns the log into texts such as "GET /host/status", so one comparison covers method,
        // path, order and the absence of extra requests.
        for (const auto &request : m_server->requests())
            paths << QString::fromLatin1(request.method + ' ' + request.path());
        QCOMPARE(
            paths, (QStringList {"GET /host/status", "GET /host/self", "GET /host/clientInfo"}));
        QCOMPARE(vm.status(), 3);
        QCOMPARE(vm.selfPeerID(), u"peer-self");
        QCOMPARE(vm.clients(), twoClients());
        QCOMPARE(vm.clientList()->rows(), twoClients());
        // A failed step writes a line, so an empty list means that the three steps succeeded.
        QVERIFY(m_lines.isEmpty());
    }

    // Each step waits for the one before it; a tick does not wait for an earlier refresh.
    void stepsWaitTicksDoNot()
    {
        serveAllOk();
        // A held request is recorded by the server but not answered, which keeps each refresh at
        // its first step.
        m_server->setBehaviour(kStatusPath, Behaviour::Hold);
        auto &vm = makeViewModel(kFast);
        vm.startRefresh();
        // Three status requests with no reply given mean three refreshes begun by separate ticks.
        // The counts of zero below show that none of them has moved on to its second step.
        QTRY_VERIFY(m_server->requestCount(kStatusPath) >= 3);
        QVERIFY(vm.refreshesUnderWay() >= 3);
        QCOMPARE(m_server->requestCount(kSelfPath), 0);
        QCOMPARE(m_server->requestCount(kClientInfoPath), 0);
        vm.stopRefresh();
        // Counted here, not at the server: the HTTP client holds back what exceeds its
        // connections per host until one is free.
        const int started = vm.refreshesUnderWay();
        // Releases the held requests. If 8 refreshes had started while 6 connections were in use,
        // the server would have seen 6 requests so far; the other 2 go out as connections free up,
        // and each path ends with 8.
        m_server->setBehaviour(kStatusPath, Behaviour::Reply);
        QTRY_COMPARE(vm.refreshesUnderWay(), 0);
        // Every refresh under way finished its three steps, in order, after the stop too.
        QCOMPARE(m_server->requestCount(kStatusPath), started);
        QCOMPARE(m_server->requestCount(kSelfPath), started);
        QCOMPARE(m_server->requestCount(kClientInfoPath), started);
        QCOMPARE(vm.clients(), twoClients());
    }

    void refreshRepeatsWithThePeriod()
    {
        serveAllOk();
        auto &vm = makeViewModel(kFast);
        vm.startRefresh();
        // The timer is null while no refresh runs, so this check has to come before the interval
        // is read.
        QVERIFY(vm.refreshTimer());
        QCOMPARE(std::chrono::milliseconds(vm.refreshTimer()->interval()), kFast);
        // Client info is the last step, so three such requests mean that three refreshes got
        // through the first two steps.
        QTRY_VERIFY(m_server->requestCount(kClientInfoPath) >= 3);
    }

    // The app's own period, repeating; a coarse timer may fire up to 5 % early (1.9 s for 2 s).
    void refreshTimerIsPreciseAndRepeats()
    {
        // No replies are scripted because the test looks at the timer alone and does not wait for
        // a tick.
        auto &vm = makeViewModel(HostInfoViewModel::kRefreshPeriod);
        vm.startRefresh();
        const QTimer *timer = vm.refreshTimer();
        QVERIFY(timer);
        // QTimer is coarse by default, so this fails if the view model stops asking for a precise
        // timer.
        QCOMPARE(timer->timerType(), Qt::PreciseTimer);
        QCOMPARE(std::chrono::milliseconds(timer->interval()), 2000ms);
        QVERIFY(!timer->isSingleShot());
        QVERIFY(timer->isActive());
    }

    // Two kinds of failure for each of the three steps: a refusal, with a code other than 2000,
    // and a reply whose JSON has a value of the wrong type.
    void failedStepIsWrittenAndTheNextStepsRun_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QByteArray>("body");
        // Empty: the line is the prefix and the text of the failure the API itself raises.
        QTest::addColumn<QString>("line");

        // The expected line has three parts: the view model's prefix, the kind of failure, and the
        // API's own text ending in the server's message. Prefix and API text begin alike, hence
        // the repetition.
        QTest::newRow("status refused")
            << kStatusPath << QByteArray(R"({"code":3001,"message":"host not running"})")
            << "Failed to get host status: Exception: Failed to get host status: host not running";
        QTest::newRow("self refused")
            << kSelfPath
            << QByteArray(R"({"code":4004,"message":"no self","data":{"selfPeerID":""}})")
            << "Failed to get self: Exception: Failed to get self: no self";
        QTest::newRow("client info refused")
            << kClientInfoPath
            << QByteArray(R"({"code":5000,"message":"busy","data":{"clients":{}}})")
            << "Failed to get client info: Exception: Failed to get client info: busy";
        // Here the code is a string, in the next row the peer is a number, and in the last a
        // client's value is a string.
        QTest::newRow("status undecodable")
            << kStatusPath << QByteArray(R"({"code":"2000","message":"ok"})") << QString();
        QTest::newRow("self undecodable")
            << kSelfPath << QByteArray(R"({"code":2000,"message":"ok","data":{"selfPeerID":7}})")
            << QString();
        QTest::newRow("client info undecodable")
            << kClientInfoPath
            << QByteArray(R"({"code":2000,"message":"ok","data":{"clients":{"a":"x"}}})")
            << QString();
    }

    // One good refresh sets known values, then a second brings new ones with one path failing. The
    // failing step has to keep its old value while the other two take theirs.
    void failedStepIsWrittenAndTheNextStepsRun()
    {
        QFETCH(QByteArray, path);
        QFETCH(QByteArray, body);
        QFETCH(QString, line);
        serveAllOk();
        auto &vm = makeViewModel(kOneShot);
        refreshOnce();
        QCOMPARE(vm.selfPeerID(), u"peer-self");

        // The next refresh brings new values, except on the failing path.
        m_server->setJson(kStatusPath, statusBody(4));
        m_server->setJson(kSelfPath, selfBody("peer-new"));
        m_server->setJson(kClientInfoPath, clientsBody(R"("peer-c":9)"));
        // Has to come after the three replies above, as it replaces the one for the row's path.
        m_server->setJson(path, body);
        // From here the request counts cover the second refresh alone.
        m_server->clearRequests();
        refreshOnce();
        // One request per step, the failing one included.
        QCOMPARE(m_server->requestCount(kStatusPath), 1);
        QCOMPARE(m_server->requestCount(kSelfPath), 1);
        QCOMPARE(m_server->requestCount(kClientInfoPath), 1);

        if (line.isEmpty()) {
            const QString prefix = path == kStatusPath
                ? QStringLiteral("Failed to get host status: ")
                : path == kSelfPath ? QStringLiteral("Failed to get self: ")
                                    : QStringLiteral("Failed to get client info: ");
            // The same body is still scripted, so calling the API directly raises the same failure
            // the view model met. The expected text thus follows the decoder's wording without
            // being spelled out here.
            const QString text = path == kStatusPath ? failureOf(m_api->getHostStatus())
                : path == kSelfPath                  ? failureOf(m_api->getHostSelf())
                                                     : failureOf(m_api->getClientInfo());
            // Keeps the two kinds apart: a reply that cannot be decoded must not be reported the
            // way a refusal is.
            QVERIFY2(!text.contains(QLatin1String("Exception: ")), qPrintable(text));
            line = prefix + text;
        }
        QCOMPARE(m_lines, QStringList {line});
        // For "self refused" the status becomes 4 and the clients peer-c with 9, while the peer
        // stays peer-self.
        QCOMPARE(vm.status(), path == kStatusPath ? 3 : 4);
        QCOMPARE(vm.selfPeerID(), path == kSelfPath ? u"peer-self" : u"peer-new");
        const ClientMap newClients {{QStringLiteral("peer-c"), 9}};
        QCOMPARE(vm.clients(), path == kClientInfoPath ? twoClients() : newClients);
    }

    // The refused reply carries an empty selfPeerID. It must not replace the initial text, and the
    // client step after it still has to run.
    void refusedSelfBeforeAnyReplyKeepsLoading()
    {
        serveAllOk();
        m_server->setJson(
            kSelfPath, R"({"code":4004,"message":"no self","data":{"selfPeerID":""}})");
        auto &vm = makeViewModel(kOneShot);
        refreshOnce();
        QCOMPARE(vm.selfPeerID(), u"loading");
        QCOMPARE(vm.clients(), twoClients());
    }

    // Nothing listens: every refresh writes three lines, one per prefix, and changes nothing.
    void backendNotRunning()
    {
        const QString base
            = QStringLiteral("https://127.0.0.1:%1/").arg(ScriptedServer::unusedPort());
        auto &vm = makeViewModel(kOneShot, base);
        QSignalSpy statusSpy(&vm, &HostInfoViewModel::statusChanged);
        QSignalSpy selfSpy(&vm, &HostInfoViewModel::selfPeerIDChanged);
        QSignalSpy clientsSpy(&vm, &HostInfoViewModel::clientsChanged);
        // One refresh after the other: overlapping refreshes interleave their lines by design.
        refreshOnce();
        refreshOnce();
        // Two refreshes of three failing steps each give six lines.
        QCOMPARE(m_lines.size(), 6);

        // A direct call supplies the expected transport text. The loop compares it with the lines
        // of all three steps, so the text must not depend on the path asked for.
        const QString transport = failureOf(m_api->getHostStatus());
        QVERIFY2(transport.startsWith(QLatin1String("TransportError")), qPrintable(transport));
        QCOMPARE(m_lines.size() % 3, 0);
        for (qsizetype i = 0; i < m_lines.size(); i += 3) {
            QCOMPARE(m_lines[i], QStringLiteral("Failed to get host status: ") + transport);
            QCOMPARE(m_lines[i + 1], QStringLiteral("Failed to get self: ") + transport);
            QCOMPARE(m_lines[i + 2], QStringLiteral("Failed to get client info: ") + transport);
        }
        // Counts cannot be negative, so a sum of zero means that none of the three signals was
        // sent.
        QCOMPARE(statusSpy.count() + selfSpy.count() + clientsSpy.count(), 0);
        QCOMPARE(vm.selfPeerID(), u"loading");
    }

    // Replies with the success code but no status to read. They count as answers, not as failures.
    void statusFromMissingDataIsMinusOne_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("data null") << QByteArray(R"({"code":2000,"message":"ok","data":null})");
        QTest::newRow("data missing") << QByteArray(R"({"code":2000,"message":"ok"})");
        QTest::newRow("status missing") << QByteArray(R"({"code":2000,"message":"ok","data":{}})");
    }

    void statusFromMissingDataIsMinusOne()
    {
        QFETCH(QByteArray, body);
        serveAllOk();
        auto &vm = makeViewModel(kOneShot);
        refreshOnce();
        // Moves the status away from -1 first; otherwise the -1 checked below could be the initial
        // value left in place.
        QCOMPARE(vm.status(), 3);
        m_server->setJson(kStatusPath, body);
        QSignalSpy textSpy(&vm, &HostInfoViewModel::statusTextChanged);
        refreshOnce();
        QCOMPARE(vm.status(), -1);
        QCOMPARE(vm.statusText(), u"-1");
        // The text goes from "3" to "-1", one change. The spy was made after the first refresh and
        // so does not count that one.
        QCOMPARE(textSpy.count(), 1);
        QVERIFY2(m_lines.isEmpty(), qPrintable(m_lines.join('\n')));
    }

    // The relay object of each status reply, as QML reads the properties: after a reply with a
    // reachable relay, the next reply's (or, when it cannot be read, the one before stays).
    void relayFollowsTheStatusReply_data()
    {
        // The body is the second reply; the other columns describe the state after it. "changes"
        // counts relayChanged for that reply alone, and "failed" says whether it writes a console
        // line.
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("configured");
        QTest::addColumn<bool>("reachable");
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("problem");
        QTest::addColumn<int>("changes");
        QTest::addColumn<bool>("failed");
        const QString first = QStringLiteral("198.51.100.1:50830");
        QTest::newRow("the same again") << QByteArray(
            R"({"code":2000,"message":"ok","data":{"status":1,"relay":{"reachable":true,"relayedAddress":"198.51.100.1:50830","problem":""}}})")
                                        << true << true << first << QString() << 0 << false;
        QTest::newRow("a new address") << QByteArray(
            R"({"code":2000,"message":"ok","data":{"status":1,"relay":{"reachable":true,"relayedAddress":"198.51.100.1:50999","problem":""}}})")
                                       << true << true << QStringLiteral("198.51.100.1:50999")
                                       << QString() << 1 << false;
        // A relay that is configured but not reachable: the object is there, so configured stays
        // true while the address empties and the problem text appears.
        QTest::newRow("lost") << QByteArray(
            R"({"code":2000,"message":"ok","data":{"status":1,"relay":{"reachable":false,"relayedAddress":"","problem":"the relay closed the connection"}}})")
                              << true << false << QString()
                              << QStringLiteral("the relay closed the connection") << 1 << false;
        // In this row and the next two the reply is readable but has no relay, which clears the
        // earlier one: configured turns false, with one notification.
        QTest::newRow("no relay object")
            << QByteArray(R"({"code":2000,"message":"ok","data":{"status":1}})") << false << false
            << QString() << QString() << 1 << false;
        QTest::newRow("relay null")
            << QByteArray(R"({"code":2000,"message":"ok","data":{"status":1,"relay":null}})")
            << false << false << QString() << QString() << 1 << false;
        QTest::newRow("no data") << QByteArray(R"({"code":2000,"message":"ok","data":null})")
                                 << false << false << QString() << QString() << 1 << false;
        // A wrong type inside the relay makes the whole status step fail, so the earlier relay
        // stays, nothing is notified and a line is written. The array in the next row does the
        // same.
        QTest::newRow("reachable as text") << QByteArray(
            R"({"code":2000,"message":"ok","data":{"status":1,"relay":{"reachable":"no","relayedAddress":"","problem":""}}})")
                                           << true << true << first << QString() << 0 << true;
        QTest::newRow("relay as array")
            << QByteArray(R"({"code":2000,"message":"ok","data":{"status":1,"relay":[]}})") << true
            << true << first << QString() << 0 << true;
    }

    // Reads by property name, as QML does. An unknown name gives an invalid QVariant, which
    // converts to false or an empty text, so the rows expecting true or a text are the ones that
    // notice a renamed property.
    void relayFollowsTheStatusReply()
    {
        QFETCH(QByteArray, body);
        QFETCH(bool, configured);
        QFETCH(bool, reachable);
        QFETCH(QString, address);
        QFETCH(QString, problem);
        QFETCH(int, changes);
        QFETCH(bool, failed);
        serveAllOk();
        auto &vm = makeViewModel(kOneShot);
        QVERIFY(!vm.property("relayConfigured").toBool());
        m_server->setJson(kStatusPath,
            R"({"code":2000,"message":"ok","data":{"status":1,"relay":{"reachable":true,"relayedAddress":"198.51.100.1:50830","problem":""}}})");
        refreshOnce();
        QVERIFY(vm.relay().has_value());
        // Made after the first reply, so the change from no relay to the first one is not counted.
        QSignalSpy relaySpy(&vm, &HostInfoViewModel::relayChanged);
        m_server->setJson(kStatusPath, body);
        refreshOnce();
        QCOMPARE(vm.property("relayConfigured").toBool(), configured);
        QCOMPARE(vm.property("relayReachable").toBool(), reachable);
        QCOMPARE(vm.property("relayedAddress").toString(), address);
        QCOMPARE(vm.property("relayProblem").toString(), problem);
        QCOMPARE(relaySpy.count(), changes);
        // The lines of both refreshes are in the list, so a row that should not fail also shows
        // that the first reply was read without trouble.
        QCOMPARE(!m_lines.isEmpty(), failed);
        if (failed)
            QVERIFY2(m_lines.first().startsWith(QStringLiteral("Failed to get host status: ")),
                qPrintable(m_lines.first()));
    }

    // Equal numbers and texts do not notify; every stored client map does.
    void notifications()
    {
        serveAllOk();
        auto &vm = makeViewModel(kOneShot);
        QSignalSpy statusSpy(&vm, &HostInfoViewModel::statusChanged);
        QSignalSpy textSpy(&vm, &HostInfoViewModel::statusTextChanged);
        QSignalSpy selfSpy(&vm, &HostInfoViewModel::selfPeerIDChanged);
        QSignalSpy clientsSpy(&vm, &HostInfoViewModel::clientsChanged);
        refreshOnce();
        refreshOnce();
        // The first refresh changes status, text and peer from their initial values; the second
        // brings equal ones. Hence one signal each after two refreshes, but two for the clients.
        QCOMPARE(statusSpy.count(), 1);
        QCOMPARE(textSpy.count(), 1);
        QCOMPARE(selfSpy.count(), 1);
        QCOMPARE(clientsSpy.count(), 2);
        // Only the status differs now, and a negative number is taken as it is. The clients signal
        // still rises to three although the map is the same.
        m_server->setJson(kStatusPath, statusBody(-7));
        refreshOnce();
        QCOMPARE(statusSpy.count(), 2);
        QCOMPARE(vm.statusText(), u"-7");
        QCOMPARE(clientsSpy.count(), 3);
    }

    void emptyClientMap()
    {
        serveAllOk();
        auto &vm = makeViewModel(kOneShot);
        refreshOnce();
        QCOMPARE(vm.clientList()->rowCount(), 2);
        // An empty object is a valid answer and replaces the two clients; it is not treated as
        // missing data that would leave the old list.
        m_server->setJson(kClientInfoPath, clientsBody(""));
        QSignalSpy clientsSpy(&vm, &HostInfoViewModel::clientsChanged);
        refreshOnce();
        QCOMPARE(clientsSpy.count(), 1);
        QVERIFY(vm.clients().isEmpty());
        QCOMPARE(vm.clientList()->rowCount(), 0);
    }

    void clientsKeepTheReplyOrder()
    {
        serveAllOk();
        // The keys are out of alphabetical order on purpose of the check: QJsonObject keeps its
        // keys sorted, so decoding through it would give alpha, mid, zeta.
        m_server->setJson(kClientInfoPath, clientsBody(R"("zeta":1,"alpha":2,"mid":-3)"));
        auto &vm = makeViewModel(kOneShot);
        refreshOnce();
        const ClientMap expected {
            {QStringLiteral("zeta"), 1}, {QStringLiteral("alpha"), 2}, {QStringLiteral("mid"), -3}};
        QCOMPARE(vm.clients(), expected);
        QCOMPARE(vm.clientList()->rows(), expected);
    }

    void stopRefreshIsIdempotent()
    {
        serveAllOk();
        auto &vm = makeViewModel(kFast);
        QSignalSpy refreshingSpy(&vm, &HostInfoViewModel::refreshingChanged);
        // Stopping while stopped is no change of state, so it sends no signal. The start and the
        // first stop that follow bring the count to 1 and 2, and the extra stop adds nothing.
        vm.stopRefresh();
        vm.stopRefresh();
        QCOMPARE(refreshingSpy.count(), 0);
        vm.startRefresh();
        QCOMPARE(refreshingSpy.count(), 1);
        vm.stopRefresh();
        vm.stopRefresh();
        QCOMPARE(refreshingSpy.count(), 2);
        QVERIFY(!vm.isRefreshing());
        QVERIFY(!vm.refreshTimer());
        // A refresh under way outlives the stop and may still send requests, so the count is read
        // once none is left.
        QTRY_COMPARE(vm.refreshesUnderWay(), 0);
        const int asked = m_server->requestCount(kStatusPath);
        // Waits 200 ms, five periods of 40 ms, so a timer still running would add requests.
        QTest::qWait(int(kFast.count()) * 5);
        QCOMPARE(m_server->requestCount(kStatusPath), asked);
    }

    // A second start keeps one timer: after one stop no tick is left.
    void secondStartKeepsOneTimer()
    {
        serveAllOk();
        auto &vm = makeViewModel(kFast);
        vm.startRefresh();
        vm.startRefresh();
        QTRY_VERIFY(m_server->requestCount(kClientInfoPath) >= 3);
        vm.stopRefresh();
        QTRY_COMPARE(vm.refreshesUnderWay(), 0);
        // A timer left over from the first start would survive the single stop and raise this
        // count during the wait.
        const int asked = m_server->requestCount(kStatusPath);
        QTest::qWait(int(kFast.count()) * 5);
        QCOMPARE(m_server->requestCount(kStatusPath), asked);
    }

    // A refresh under way when the refresh stops still stores what its replies bring.
    void lateReplyAfterStopStillStores()
    {
        serveAllOk();
        m_server->setBehaviour(kClientInfoPath, Behaviour::Hold);
        auto &vm = makeViewModel(kOneShot);
        vm.startRefresh();
        // The request has arrived but is held, so the refresh is certainly inside its last step
        // when it is stopped.
        QTRY_COMPARE(m_server->requestCount(kClientInfoPath), 1);
        vm.stopRefresh();
        QVERIFY(vm.clients().isEmpty());
        m_server->setBehaviour(kClientInfoPath, Behaviour::Reply);
        QTRY_COMPARE(vm.clients(), twoClients());
    }

    // A refresh begun before a restart belongs to the run before, even when its list is asked
    // for only after the restart.
    void listOfARefreshBegunBeforeARestartIsOfTheRunBefore()
    {
        serveAllOk();
        m_server->setBehaviour(kSelfPath, Behaviour::Hold);
        auto &vm = makeViewModel(kOneShot);
        vm.startRefresh();
        // The first refresh now waits at its second step and has not asked for the list.
        QTRY_COMPARE(m_server->requestCount(kSelfPath), 1);
        vm.stopRefresh();
        // The new run's refresh waits at its first step; the old one goes on to the list.
        m_server->setBehaviour(kStatusPath, Behaviour::Hold);
        vm.startRefresh();
        // The second status request is the new run's; with it held, the new run cannot be the one
        // that asks for the list next.
        QTRY_COMPARE(m_server->requestCount(kStatusPath), 2);
        m_server->setBehaviour(kSelfPath, Behaviour::Reply);
        QTRY_COMPARE(vm.clients(), twoClients());
        // One list request so far, and it came from the old run. Its clients are stored, but
        // clientsFromThisRun stays false for them.
        QCOMPARE(m_server->requestCount(kClientInfoPath), 1);
        QVERIFY(!vm.clientsFromThisRun());

        m_server->setBehaviour(kStatusPath, Behaviour::Reply);
        // Lets the new run go through its steps. Its request is counted before its reply is
        // stored, so the flag below is waited for as well.
        QTRY_COMPARE(m_server->requestCount(kClientInfoPath), 2);
        QTRY_VERIFY(vm.clientsFromThisRun());
    }

    void stopHost_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("listening");
        // Empty: success. "*": the text of the failure the API itself raises.
        QTest::addColumn<QString>("failure");

        QTest::newRow("confirmed")
            << QByteArray(R"({"code":2000,"message":"ok","data":{}})") << true << QString();
        QTest::newRow("refused") << QByteArray(R"({"code":5002,"message":"host busy","data":{}})")
                                 << true << "Exception: Failed to stop host: host busy";
        // Unlike a status reply, where missing data gives -1, a stop reply without data is a
        // failure even with the success code.
        QTest::newRow("confirmed without data")
            << QByteArray(R"({"code":2000,"message":"ok"})") << true << "*";
        QTest::newRow("nothing listening") << QByteArray() << false << "*";
    }

    // A confirmed stop ends the refresh; a failed one leaves it running and passes on the API's
    // failure text unchanged.
    void stopHost()
    {
        QFETCH(QByteArray, body);
        QFETCH(bool, listening);
        QFETCH(QString, failure);
        serveAllOk();
        m_server->setJson(kStopPath, body);
        const QString base = listening
            ? QString()
            : QStringLiteral("https://127.0.0.1:%1/").arg(ScriptedServer::unusedPort());
        auto &vm = makeViewModel(kFast, base);
        vm.startRefresh();
        // Makes sure that replies are already coming in before the stop is sent. With nothing
        // listening the peer would never arrive, so that row skips the wait.
        if (listening)
            QTRY_COMPARE(vm.selfPeerID(), u"peer-self");

        const auto outcome = runSettled(vm.stopHost());
        QTRY_VERIFY(outcome->done);
        const bool failed = outcome->failure.has_value();
        const QString text = outcome->failure.value_or(QString());
        // Asks the API directly, past the view model, for the text to expect. An empty text still
        // means success, so the marker has to be replaced before the checks below.
        if (failure == QLatin1String("*"))
            failure = failureOf(m_api->stopHost());
        QCOMPARE(failed, !failure.isEmpty());
        QCOMPARE(text, failure);
        if (listening)
            QCOMPARE(m_server->lastRequest(kStopPath).method, QByteArray("POST"));
        QCOMPARE(vm.isRefreshing(), failed);
        if (failed) {
            // The refresh goes on.
            const int asked = m_server->requestCount(kStatusPath) + m_lines.size();
            QTRY_VERIFY(m_server->requestCount(kStatusPath) + m_lines.size() > asked + 3);
        }
    }

    // A logout leaves the values; the next page first shows them until new replies come.
    void valuesSurviveALogout()
    {
        serveAllOk();
        auto &vm = makeViewModel(kOneShot);
        refreshOnce();
        // refreshOnce leaves the view model stopped, so it is started again; otherwise the check
        // after stopHost would prove nothing.
        vm.startRefresh();
        QTRY_COMPARE(vm.refreshesUnderWay(), 0);
        const auto outcome = runSettled(vm.stopHost());
        QTRY_VERIFY(outcome->done);
        QVERIFY2(!outcome->failure, qPrintable(outcome->failure.value_or(QString())));
        QVERIFY(!vm.isRefreshing());
        QCOMPARE(vm.status(), 3);
        QCOMPARE(vm.selfPeerID(), u"peer-self");
        QCOMPARE(vm.clients(), twoClients());

        m_server->setBehaviour(kStatusPath, Behaviour::Hold);
        vm.startRefresh();
        // The third status request: one from refreshOnce, one from the start before the stop and
        // one from this start. It is held, so the values below can only be the old ones.
        QTRY_COMPARE(m_server->requestCount(kStatusPath), 3);
        QCOMPARE(vm.selfPeerID(), u"peer-self");
        QCOMPARE(vm.clientList()->rows(), twoClients());
    }
};

// Runs the tests under a QCoreApplication, enough for timers and network without a display. The
// moc include below is needed because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestHostInfoViewModel)
#include "tst_host_info_view_model.moc"
