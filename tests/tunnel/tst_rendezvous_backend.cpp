// The host's record on a real mosquitto while the real backend runs, and after it ends: asked to
// end, it withdraws the record before it exits; killed, its will clears it; a newer run's record
// outlives the older run's connection. In a network namespace of the test's own, with an
// address besides loopback for the record to hold. Needs root.
#include "backend_rig.h"
#include "mosquitto_rig.h"
#include "net_namespace.h"
#include "rendezvous/mqtt_client.h"
#include "rendezvous/rendezvous.h"

#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <csignal>
#include <memory>
#include <unistd.h>

using BackendRig::BackendProcess;

namespace {

const QString kAccount = QStringLiteral("alice");
const QString kHostAddress = QStringLiteral("10.77.0.1");
constexpr std::chrono::milliseconds kLookupTimeout {10000};

// tunnel.ini for a host on kHostAddress:tunnelPort that keeps its record on `brokerUrl`.
bool writeIni(const QString &dataHome, quint16 tunnelPort, const QString &brokerUrl)
{
    const QString dir = QDir(dataHome).filePath(QStringLiteral("VantorelleBackend"));
    QFile ini(QDir(dir).filePath(QStringLiteral("tunnel.ini")));
    if (!QDir().mkpath(dir) || !ini.open(QIODevice::WriteOnly))
        return false;
    const QByteArray text = QStringLiteral("[tunnel]\nlisten=%1:%2\ntarget=127.0.0.1:%3\n"
                                           "map-port=no\n[rendezvous]\nurl=%4\n")
                                .arg(kHostAddress)
                                .arg(tunnelPort)
                                .arg(BackendRig::unusedPort())
                                .arg(brokerUrl)
                                .toUtf8();
    return ini.write(text) == text.size();
}

// A host of kAccount in a backend of its own.
struct Host
{
    QTemporaryDir data;
    quint16 controlPort = BackendRig::unusedPort();
    quint16 tunnelPort = BackendRig::unusedPort();
    std::unique_ptr<BackendProcess> backend;

    bool start(const QString &brokerUrl)
    {
        if (!writeIni(data.path(), tunnelPort, brokerUrl))
            return false;
        backend = std::make_unique<BackendProcess>(data.path(), controlPort);
        if (!backend->startAndWait())
            return false;
        using namespace BackendRig;
        const QByteArray body
            = startBody(kAccount, QStringLiteral("alice-pw"), QStringLiteral("pair-1"));
        return exchange(request("POST", "/host/start", body, "Content-Type: application/json\r\n",
                            controlPort),
                   controlPort)
                   .code()
            == 2000;
    }
    bool waitForPublished()
    {
        return QTest::qWaitFor(
            [&] { return backend->standardOutput().contains("rendezvous: published on"); },
            BackendRig::kWaitMs);
    }
};

// Every message the broker sends for the account's topic.
class Watcher
{
public:
    explicit Watcher(const QString &url)
        : m_client(*MqttClient::parseUrl(url, nullptr), options())
        , m_seen(&m_client, &MqttClient::received)
    { }
    bool open()
    {
        QSignalSpy up(&m_client, &MqttClient::connected);
        m_client.open();
        if (!up.wait(10000))
            return false;
        QSignalSpy subscribed(&m_client, &MqttClient::subscribed);
        m_client.subscribe(Rendezvous::topicFor(kAccount));
        return subscribed.wait(10000);
    }
    // The payloads seen so far, in order.
    QList<QByteArray> payloads()
    {
        QList<QByteArray> all;
        for (const auto &args : std::as_const(m_seen))
            all << args.at(0).value<Mqtt::Publish>().payload;
        return all;
    }

private:
    static Mqtt::ConnectOptions options()
    {
        Mqtt::ConnectOptions options;
        options.clientId = QStringLiteral("watcher");
        return options;
    }
    MqttClient m_client;
    QSignalSpy m_seen;
};

// Takes the host's CONNECT and its first PUBLISH, then answers nothing: a broker gone quiet
// before the host's withdrawal.
class QuietBroker
{
public:
    QuietBroker()
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection())
                QObject::connect(
                    socket, &QTcpSocket::readyRead, socket, [this, socket] { onRead(socket); });
        });
    }
    [[nodiscard]] QString url() const
    {
        return QStringLiteral("mqtt://127.0.0.1:%1").arg(m_server.serverPort());
    }
    [[nodiscard]] int publishes() const { return m_publishes; }

private:
    void onRead(QTcpSocket *socket)
    {
        m_buffer += socket->readAll();
        // Whole packets off the front: type, remaining length, body.
        for (;;) {
            qsizetype at = 1;
            qsizetype length = 0;
            for (int shift = 0; at < m_buffer.size(); shift += 7) {
                const quint8 digit = quint8(m_buffer[at++]);
                length |= qsizetype(digit & 0x7f) << shift;
                if (!(digit & 0x80))
                    break;
                if (shift > 21)
                    return;
            }
            if (m_buffer.size() < 2 || m_buffer.size() < at + length)
                return;
            const quint8 type = quint8(m_buffer[0]) >> 4;
            const QByteArray body = m_buffer.mid(at, length);
            m_buffer.remove(0, at + length);
            if (type == quint8(Mqtt::Type::Connect)) {
                socket->write(QByteArray("\x20\x02\x00\x00", 4));
            } else if (type == quint8(Mqtt::Type::Publish) && ++m_publishes == 1
                && body.size() >= 2) {
                const qsizetype idAt = 2 + ((quint8(body[0]) << 8) | quint8(body[1]));
                if (body.size() >= idAt + 2)
                    socket->write(
                        Mqtt::puback(quint16((quint8(body[idAt]) << 8) | quint8(body[idAt + 1]))));
            }
        }
    }

    QTcpServer m_server;
    QByteArray m_buffer;
    int m_publishes = 0;
};

bool run(const QStringList &arguments, QString *error)
{
    QProcess process;
    process.start(QStringLiteral("ip"), arguments);
    if (process.waitForFinished(10000) && process.exitCode() == 0)
        return true;
    *error = arguments.join(u' ') + QStringLiteral(": ")
        + QString::fromLocal8Bit(process.readAllStandardError());
    return false;
}

} // namespace

class TstRendezvousBackend : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void recordGoesWithTheBackend_data();
    void recordGoesWithTheBackend();
    void exitDoesNotWaitForAQuietBroker();
    void newerRunOutlivesTheOlderRunsConnection();

private:
    std::unique_ptr<NetNamespace> m_net;
};

void TstRendezvousBackend::initTestCase()
{
    if (::geteuid() != 0)
        QSKIP("needs root for a network namespace with an address besides loopback");
    if (QStandardPaths::findExecutable(QStringLiteral("ip")).isEmpty())
        QSKIP("ip (iproute2) is not installed");
    if (!MosquittoRig::available())
        QSKIP("mosquitto is not installed (packages mosquitto, mosquitto-clients)");
    m_net = std::make_unique<NetNamespace>();
    QVERIFY2(m_net->isReady(), qPrintable(m_net->error()));
    // A veth pair whose ends stay in this namespace: the host's address, going nowhere.
    QString error;
    for (const QStringList &arguments : QList<QStringList> {
             {"link", "add", "h0", "type", "veth", "peer", "name", "h1"},
             {"addr", "add", kHostAddress + "/24", "dev", "h0"},
             {"link", "set", "h0", "up"},
             {"link", "set", "h1", "up"},
         })
        QVERIFY2(run(arguments, &error), qPrintable(error));
}

void TstRendezvousBackend::recordGoesWithTheBackend_data()
{
    QTest::addColumn<int>("signalNumber");
    // Asked to end, it withdraws (and says DISCONNECT); killed, the broker uses its will.
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
    QTest::newRow("SIGKILL") << int(SIGKILL);
}

void TstRendezvousBackend::recordGoesWithTheBackend()
{
    QFETCH(int, signalNumber);
    MosquittoRig broker;
    QVERIFY2(broker.start({}), qPrintable(broker.error()));
    Host host;
    QVERIFY2(host.start(broker.url()), host.backend ? host.backend->output().constData() : "");
    QVERIFY2(host.waitForPublished(), host.backend->output().constData());
    Watcher watcher(broker.url());
    QVERIFY(watcher.open());
    QTRY_COMPARE_WITH_TIMEOUT(watcher.payloads().size(), 1, 10000);
    QVERIFY(watcher.payloads().first().contains(kHostAddress.toUtf8()));

    host.backend->signal(signalNumber);
    QVERIFY(host.backend->waitForExit());
    const QProcess &process = host.backend->process();
    if (signalNumber == SIGKILL) {
        QCOMPARE(process.exitStatus(), QProcess::CrashExit);
    } else {
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
        QVERIFY2(
            !host.backend->output().contains("not given back"), host.backend->output().constData());
        // Withdrawn on its own connection, which it then closed as MQTT asks.
        QVERIFY(QTest::qWaitFor(
            [&] {
                return broker.log().contains(
                    "Client " + Rendezvous::hostClientId(kAccount).toUtf8() + " disconnected.");
            },
            10000));
    }
    // The broker dropped the record: its subscribers heard an empty one, later ones get none.
    QTRY_COMPARE_WITH_TIMEOUT(watcher.payloads().size(), 2, 10000);
    QCOMPARE(watcher.payloads().last(), QByteArray());
    RendezvousSettings settings;
    settings.brokerUrl = broker.url();
    const auto result = RendezvousLookup::lookup(settings, kAccount, kLookupTimeout);
    QCOMPARE(result.outcome, RendezvousLookupResult::Outcome::NoRecord);
}

void TstRendezvousBackend::exitDoesNotWaitForAQuietBroker()
{
    QuietBroker broker;
    Host host;
    QVERIFY2(host.start(broker.url()), host.backend ? host.backend->output().constData() : "");
    QVERIFY2(host.waitForPublished(), host.backend->output().constData());

    host.backend->signal(SIGTERM);
    QVERIFY(host.backend->waitForExit());
    QCOMPARE(host.backend->process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(host.backend->process().exitCode(), 0);
    const QByteArray output = host.backend->output();
    QTRY_VERIFY2(broker.publishes() == 2, output.constData()); // the record, its withdrawal
    QVERIFY2(output.contains("SIGTERM received: exiting\n"), output.constData());
    QVERIFY2(
        output.contains("not given back in time: the rendezvous record\n"), output.constData());
}

void TstRendezvousBackend::newerRunOutlivesTheOlderRunsConnection()
{
    MosquittoRig broker;
    QVERIFY2(broker.start({}), qPrintable(broker.error()));
    Host older;
    QVERIFY2(older.start(broker.url()), older.backend ? older.backend->output().constData() : "");
    QVERIFY2(older.waitForPublished(), older.backend->output().constData());
    // Frozen, as a machine whose network went: its connection stays open on the broker.
    older.backend->signal(SIGSTOP);

    Host newer;
    QVERIFY2(newer.start(broker.url()), newer.backend ? newer.backend->output().constData() : "");
    QVERIFY2(newer.waitForPublished(), newer.backend->output().constData());
    // The older run's connection ends at last, without a DISCONNECT.
    older.backend->signal(SIGKILL);
    QVERIFY(older.backend->waitForExit());

    RendezvousSettings settings;
    settings.brokerUrl = broker.url();
    const auto result = RendezvousLookup::lookup(settings, kAccount, kLookupTimeout);
    QCOMPARE(result.outcome, RendezvousLookupResult::Outcome::Found);
    QCOMPARE(result.record.direct.value(0).port, newer.tunnelPort);
}

QTEST_GUILESS_MAIN(TstRendezvousBackend)
#include "tst_rendezvous_backend.moc"
