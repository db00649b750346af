// The rendezvous against a real mosquitto started here, and against a scripted broker for what
// mosquitto never does (malformed packets, silence).
#include "common/control_identity.h"
#include "mosquitto_rig.h"
#include "net_namespace.h"
#include "rendezvous/direct_candidates.h"
#include "rendezvous/mqtt_client.h"
#include "rendezvous/rendezvous.h"
#include "secret_file.h"

#include <QDateTime>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSysInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

using Outcome = RendezvousLookupResult::Outcome;

namespace {

constexpr std::chrono::milliseconds kLookupTimeout {10000};

RendezvousEndpoint endpoint(const char *text)
{
    return *RendezvousEndpoint::parse(QString::fromLatin1(text));
}

RendezvousRecord sampleRecord(quint16 port = 49152)
{
    RendezvousRecord record;
    record.relayed = RendezvousEndpoint {QHostAddress(QStringLiteral("203.0.113.5")), port};
    record.direct = {endpoint("192.168.1.20:60704"), endpoint("[2001:db8::20]:60704")};
    return record;
}

RendezvousSettings settingsFor(const MosquittoRig &broker)
{
    RendezvousSettings settings;
    settings.brokerUrl = broker.url();
    return settings;
}

// Waits for `signal`'s next emission that carries `account`.
bool waitFor(QSignalSpy &spy, const QString &account, int ms = 20000)
{
    QDeadlineTimer deadline(ms);
    for (;;) {
        while (!spy.isEmpty()) {
            if (spy.takeFirst().at(0).toString() == account)
                return true;
        }
        if (deadline.hasExpired() || !spy.wait(int(qMax<qint64>(1, deadline.remainingTime()))))
            return false;
    }
}

// Waits until `signal` has carried each of `accounts`, in any order.
bool waitForAll(QSignalSpy &spy, QStringList accounts, int ms = 20000)
{
    QDeadlineTimer deadline(ms);
    while (!accounts.isEmpty()) {
        while (!spy.isEmpty())
            accounts.removeAll(spy.takeFirst().at(0).toString());
        if (accounts.isEmpty())
            return true;
        if (deadline.hasExpired() || !spy.wait(int(qMax<qint64>(1, deadline.remainingTime()))))
            return false;
    }
    return true;
}

// A client of its own on the broker, for what a host of ours never publishes.
class RawClient
{
public:
    explicit RawClient(const QString &url)
        : m_client(*MqttClient::parseUrl(url, nullptr), options())
    { }
    bool open()
    {
        QSignalSpy up(&m_client, &MqttClient::connected);
        m_client.open();
        return up.wait(10000);
    }
    bool publish(const QString &topic, const QByteArray &payload)
    {
        QSignalSpy acked(&m_client, &MqttClient::acknowledged);
        return m_client.publish(topic, payload, true) != 0 && acked.wait(10000);
    }
    MqttClient &client() { return m_client; }

private:
    static Mqtt::ConnectOptions options()
    {
        Mqtt::ConnectOptions options;
        options.clientId = QStringLiteral("raw-test-client");
        return options;
    }
    MqttClient m_client;
};

// Accepts one connection and answers the client's first read (its CONNECT) with `onConnect` and
// its second (SUBSCRIBE and PINGREQ) with `onSubscribe`; silent after that. Empty: silent.
class ScriptedBroker
{
public:
    ScriptedBroker(QByteArray onConnect, QByteArray onSubscribe)
        : m_onConnect(std::move(onConnect))
        , m_onSubscribe(std::move(onSubscribe))
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    socket->readAll();
                    const QByteArray &reply = m_reads++ == 0 ? m_onConnect : m_onSubscribe;
                    if (m_reads <= 2 && !reply.isEmpty())
                        socket->write(reply);
                });
            }
        });
    }
    [[nodiscard]] QString url() const
    {
        return QStringLiteral("mqtt://127.0.0.1:%1").arg(m_server.serverPort());
    }

private:
    QTcpServer m_server;
    QByteArray m_onConnect;
    QByteArray m_onSubscribe;
    int m_reads = 0;
};

const QByteArray kConnack("\x20\x02\x00\x00", 4);
const QByteArray kSuback("\x90\x03\x00\x01\x00", 5);
const QByteArray kPingresp("\xd0\x00", 2);

} // namespace

class TstRendezvous : public QObject
{
    Q_OBJECT

private slots:
    void recordParsing_data();
    void recordParsing();
    void recordRoundTrip();
    void brokerUrls_data();
    void brokerUrls();
    void topicIsTheAccountsDigest();
    void hostClientIdIsStableAndOpaque();
    void connectPackets_data();
    void connectPackets();
    void readerTakesPacketsCutAnywhere();
    void directCandidates_data();
    void directCandidates();
    void directCandidatesOfRealInterfaces();
    void secretFiles_data();
    void secretFiles();

    void publishThenLookupFinds();
    void withdrawThenLookupSaysNone();
    void expiredRecordIsReportedAsSuch();
    void hostileAccountsStayInTheirOwnTopics();
    void refreshMovesTheExpiryOn();
    void republishedAfterTheBrokerRestarts();
    void wrongPasswordGivesAClearReason();
    void aclLimitsWhatAHostMayWrite();
    void tlsVerifiesTheBroker();
    void unreachableBroker();
    void willClearsTheRecordOfALostConnection();
    void newerConnectionOutlivesTheOldWill_data();
    void newerConnectionOutlivesTheOldWill();

    void scriptedBroker_data();
    void scriptedBroker();
    void silentBrokerIsNoticedByItsPings();

private:
    bool needMosquitto();
};

bool TstRendezvous::needMosquitto()
{
    return MosquittoRig::available();
}

void TstRendezvous::recordParsing_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("good");
    const QByteArray ok = R"(,"expires":1900000000})";
    QTest::newRow("relayed and direct") << QByteArray(
        R"({"v":1,"relayed":"203.0.113.5:49152","direct":["192.168.1.20:60704","[2001:db8::20]:60704"])"
        + ok) << true;
    QTest::newRow("relayed only") << QByteArray(R"({"v":1,"relayed":"203.0.113.5:1")" + ok) << true;
    QTest::newRow("direct only") << QByteArray(R"({"v":1,"direct":["100.64.3.4:60704"])" + ok)
                                 << true;
    QTest::newRow("not JSON") << QByteArray("{v:1}") << false;
    QTest::newRow("an array") << QByteArray("[1]") << false;
    QTest::newRow("version 2") << QByteArray(R"({"v":2,"relayed":"203.0.113.5:1")" + ok) << false;
    QTest::newRow("version as text")
        << QByteArray(R"({"v":"1","relayed":"203.0.113.5:1")" + ok) << false;
    QTest::newRow("no version") << QByteArray(R"({"relayed":"203.0.113.5:1")" + ok) << false;
    QTest::newRow("no expiry") << QByteArray(R"({"v":1,"relayed":"203.0.113.5:1"})") << false;
    QTest::newRow("expiry 0") << QByteArray(R"({"v":1,"relayed":"203.0.113.5:1","expires":0})")
                              << false;
    QTest::newRow("expiry with a fraction")
        << QByteArray(R"({"v":1,"relayed":"203.0.113.5:1","expires":1.5})") << false;
    QTest::newRow("expiry as text")
        << QByteArray(R"({"v":1,"relayed":"203.0.113.5:1","expires":"1900000000"})") << false;
    QTest::newRow("an unknown field")
        << QByteArray(R"({"v":1,"relayed":"203.0.113.5:1","via":"x")" + ok) << false;
    QTest::newRow("no address") << QByteArray(R"({"v":1,"direct":[])" + ok) << false;
    QTest::newRow("a name, not an address")
        << QByteArray(R"({"v":1,"relayed":"relay.example:3478")" + ok) << false;
    QTest::newRow("no port") << QByteArray(R"({"v":1,"relayed":"203.0.113.5")" + ok) << false;
    QTest::newRow("port 0") << QByteArray(R"({"v":1,"relayed":"203.0.113.5:0")" + ok) << false;
    QTest::newRow("port 65536") << QByteArray(R"({"v":1,"relayed":"203.0.113.5:65536")" + ok)
                                << false;
    QTest::newRow("port with a leading zero")
        << QByteArray(R"({"v":1,"relayed":"203.0.113.5:080")" + ok) << false;
    QTest::newRow("port with a sign")
        << QByteArray(R"({"v":1,"relayed":"203.0.113.5:+80")" + ok) << false;
    QTest::newRow("shortened IPv4") << QByteArray(R"({"v":1,"relayed":"10.1:80")" + ok) << false;
    QTest::newRow("IPv6 without brackets")
        << QByteArray(R"({"v":1,"direct":["2001:db8::20:80"])" + ok) << false;
    QTest::newRow("IPv4 in brackets")
        << QByteArray(R"({"v":1,"direct":["[192.0.2.1]:80"])" + ok) << false;
    QTest::newRow("IPv6 with a scope")
        << QByteArray(R"({"v":1,"direct":["[fe80::1%eth0]:80"])" + ok) << false;
    QTest::newRow("direct not a list")
        << QByteArray(R"({"v":1,"direct":"192.168.1.20:60704")" + ok) << false;
    QTest::newRow("direct item a number") << QByteArray(R"({"v":1,"direct":[60704])" + ok) << false;
    QTest::newRow("relayed a number") << QByteArray(R"({"v":1,"relayed":49152)" + ok) << false;
    QByteArray many = R"({"v":1,"relayed":"203.0.113.5:1","direct":[)";
    for (int i = 0; i < 15; ++i)
        many += QByteArray(i ? "," : "") + "\"192.168.1." + QByteArray::number(i + 1) + ":60704\"";
    QTest::newRow("16 addresses") << QByteArray(many + "]" + ok) << true;
    QTest::newRow("17 addresses") << QByteArray(many + R"(,"192.168.1.99:60704"])" + ok) << false;
    const QByteArray padded = R"({"v":1,"relayed":"203.0.113.5:1")" + QByteArray(4096, ' ') + ok;
    QTest::newRow("over 4 KiB") << padded << false;
    QTest::newRow("4 KiB") << QByteArray(padded).remove(40, padded.size() - 4096) << true;
}

void TstRendezvous::recordParsing()
{
    QFETCH(QByteArray, json);
    QFETCH(bool, good);
    QString error;
    const auto record = RendezvousRecord::parse(json, &error);
    QCOMPARE(record.has_value(), good);
    QCOMPARE(error.isEmpty(), good);
}

void TstRendezvous::recordRoundTrip()
{
    RendezvousRecord record = sampleRecord();
    record.expires = 1900000000;
    const QByteArray json = record.toJson();
    QCOMPARE(json,
        QByteArray(R"({"v":1,"relayed":"203.0.113.5:49152","direct":["192.168.1.20:60704",)"
                   R"("[2001:db8::20]:60704"],"expires":1900000000})"));
    const auto parsed = RendezvousRecord::parse(json, nullptr);
    QVERIFY(parsed);
    QCOMPARE(*parsed, record);
}

void TstRendezvous::brokerUrls_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("good");
    QTest::addColumn<bool>("tls");
    QTest::addColumn<int>("port");
    QTest::newRow("mqtt") << "mqtt://broker.example" << true << false << 1883;
    QTest::newRow("mqtts") << "mqtts://broker.example" << true << true << 8883;
    QTest::newRow("port") << "mqtt://127.0.0.1:1999" << true << false << 1999;
    QTest::newRow("IPv6") << "mqtts://[2001:db8::1]:9883" << true << true << 9883;
    QTest::newRow("another scheme") << "http://broker.example" << false << false << 0;
    QTest::newRow("no scheme") << "broker.example:1883" << false << false << 0;
    QTest::newRow("credentials") << "mqtt://user:secret@broker.example" << false << false << 0;
    QTest::newRow("a path") << "mqtt://broker.example/x" << false << false << 0;
    QTest::newRow("port 0") << "mqtt://broker.example:0" << false << false << 0;
    QTest::newRow("empty") << "" << false << false << 0;
}

void TstRendezvous::brokerUrls()
{
    QFETCH(QString, url);
    QFETCH(bool, good);
    QString error;
    const auto endpoint = MqttClient::parseUrl(url, &error);
    QCOMPARE(endpoint.has_value(), good);
    if (!good) {
        QVERIFY(!error.isEmpty());
        QVERIFY2(!error.contains(QLatin1String("secret")), qPrintable(error));
        return;
    }
    QTEST(endpoint->tls, "tls");
    QTEST(int(endpoint->port), "port");
}

void TstRendezvous::topicIsTheAccountsDigest()
{
    // echo -n alice | sha256sum
    QCOMPARE(Rendezvous::topicFor(QStringLiteral("alice")),
        QStringLiteral("vantorelle/v1/host/"
                       "2bd806c97f0e00af1a1fc3328fa763a9269723c8db8fac4f93af71db186d6e90"));
}

void TstRendezvous::hostClientIdIsStableAndOpaque()
{
    const QString alice = Rendezvous::hostClientId(QStringLiteral("alice"));
    QCOMPARE(Rendezvous::hostClientId(QStringLiteral("alice")), alice);
    QVERIFY(Rendezvous::hostClientId(QStringLiteral("bob")) != alice);
    QVERIFY2(QRegularExpression(QStringLiteral("^vantorelle-host-[0-9a-f]{16}$"))
                 .match(alice)
                 .hasMatch(),
        qPrintable(alice));
    const QByteArray machine = QSysInfo::machineUniqueId();
    if (!machine.isEmpty())
        QVERIFY(!alice.contains(QString::fromLatin1(machine.left(8))));
}

void TstRendezvous::connectPackets_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<bool>("withWill");
    QTest::addColumn<QString>("willTopic");
    QTest::addColumn<QByteArray>("willMessage");
    QTest::addColumn<int>("willQos");
    QTest::addColumn<bool>("willRetain");
    QTest::addColumn<QByteArray>("packet"); // empty: none made
    QTest::addColumn<QString>("reason");

    // Fixed header, then "MQTT", level 4, the flags, keep-alive 60 and client id "c1".
    const auto head = [](char remaining, char flags) {
        return QByteArray("\x10", 1) + char(remaining) + QByteArray("\x00\x04MQTT\x04", 7) + flags
            + QByteArray("\x00\x3c\x00\x02"
                         "c1",
                6);
    };
    const QByteArray willTopic("\x00\x03t/a", 5);
    QTest::newRow("no will") << QString() << QByteArray() << false << QString() << QByteArray() << 0
                             << false << head(0x0e, 0x02) << QString();
    // Will flag 0x04, QoS 1 in bits 3-4, retain 0x20; topic and message after the client id.
    QTest::newRow("an empty retained will at QoS 1")
        << QString() << QByteArray() << true << "t/a" << QByteArray() << 1 << true
        << head(0x15, 0x2e) + willTopic + QByteArray("\x00\x00", 2) << QString();
    QTest::newRow("a will and a user: the will goes first")
        << "u" << QByteArray("p") << true << "t/a" << QByteArray() << 1 << true
        << head(0x1b, char(0xee)) + willTopic + QByteArray("\x00\x00\x00\x01u\x00\x01p", 8)
        << QString();
    QTest::newRow("a will at QoS 0, not retained") << QString() << QByteArray() << true << "t/a"
                                                   << QByteArray("bye") << 0 << false
                                                   << head(0x18, 0x06) + willTopic
            + QByteArray("\x00\x03"
                         "bye",
                5) << QString();
    // 65556 bytes remain: three bytes of remaining length.
    QByteArray longest = QByteArray("\x10\x94\x80\x04\x00\x04MQTT\x04\x2e\x00\x3c\x00\x02"
                                    "c1",
                             18)
        + willTopic + QByteArray("\xff\xff", 2) + QByteArray(65535, 'm');
    QTest::newRow("a will message of 65535 bytes")
        << QString() << QByteArray() << true << "t/a" << QByteArray(65535, 'm') << 1 << true
        << longest << QString();
    QTest::newRow("a will message of 65536 bytes")
        << QString() << QByteArray() << true << "t/a" << QByteArray(65536, 'm') << 1 << true
        << QByteArray() << "will message longer than 65535";
    QTest::newRow("a user name of 65536 bytes")
        << QString(65536, u'u') << QByteArray("p") << false << QString() << QByteArray() << 0
        << false << QByteArray() << "user name longer than 65535";
    QTest::newRow("a wildcard will topic")
        << QString() << QByteArray() << true << "t/+" << QByteArray() << 1 << true << QByteArray()
        << "not a topic name";
    QTest::newRow("a multi-level wildcard")
        << QString() << QByteArray() << true << "t/#" << QByteArray() << 1 << true << QByteArray()
        << "not a topic name";
    QTest::newRow("an empty will topic")
        << QString() << QByteArray() << true << QString() << QByteArray() << 1 << true
        << QByteArray() << "not a topic name";
    QTest::newRow("a will topic with NUL")
        << QString() << QByteArray() << true << QStringLiteral("t\u0000a") << QByteArray() << 1
        << true << QByteArray() << "not a topic name";
    QTest::newRow("a will of QoS 3") << QString() << QByteArray() << true << "t/a" << QByteArray()
                                     << 3 << true << QByteArray() << "QoS 3";
}

void TstRendezvous::connectPackets()
{
    QFETCH(bool, withWill);
    QFETCH(QByteArray, packet);
    QFETCH(QString, reason);
    Mqtt::ConnectOptions options;
    options.clientId = QStringLiteral("c1");
    QFETCH(QString, user);
    options.username = user;
    QFETCH(QByteArray, password);
    options.password = password;
    if (withWill) {
        QFETCH(QString, willTopic);
        QFETCH(QByteArray, willMessage);
        QFETCH(int, willQos);
        QFETCH(bool, willRetain);
        options.will = Mqtt::Will {willTopic, willMessage, quint8(willQos), willRetain};
    }
    QString error;
    const QByteArray made = Mqtt::connect(options, &error);
    QCOMPARE(made.toHex(), packet.toHex());
    QVERIFY2(reason.isEmpty() ? error.isEmpty() : error.contains(reason), qPrintable(error));
}

void TstRendezvous::readerTakesPacketsCutAnywhere()
{
    const QByteArray stream = kConnack
        + Mqtt::publish(QStringLiteral("a/b"), QByteArray(300, 'x'), 7, true) + kSuback + kPingresp;
    Mqtt::Reader reader;
    QList<Mqtt::Type> types;
    QByteArray payload;
    for (char byte : stream) {
        reader.feed(QByteArray(1, byte));
        Mqtt::Packet packet;
        Mqtt::Reader::Status status;
        while ((status = reader.next(packet)) == Mqtt::Reader::Status::Packet) {
            types.append(packet.type);
            if (packet.type == Mqtt::Type::Publish)
                payload = Mqtt::parsePublish(packet, nullptr)->payload;
        }
        QCOMPARE(status, Mqtt::Reader::Status::NeedMore);
    }
    QCOMPARE(types,
        (QList<Mqtt::Type> {
            Mqtt::Type::Connack, Mqtt::Type::Publish, Mqtt::Type::Suback, Mqtt::Type::Pingresp}));
    QCOMPARE(payload, QByteArray(300, 'x'));
}

void TstRendezvous::directCandidates_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("published");
    QTest::newRow("home LAN") << "192.168.1.20" << true;
    QTest::newRow("10/8") << "10.1.2.3" << true;
    QTest::newRow("CGNAT") << "100.64.3.4" << true;
    QTest::newRow("global IPv4") << "203.0.113.7" << true;
    QTest::newRow("global IPv6") << "2001:db8::20" << true;
    QTest::newRow("loopback") << "127.0.0.1" << false;
    QTest::newRow("IPv6 loopback") << "::1" << false;
    QTest::newRow("IPv4 link-local") << "169.254.10.1" << false;
    QTest::newRow("IPv6 link-local") << "fe80::1" << false;
    QTest::newRow("unique-local") << "fd12:3456::1" << false;
    QTest::newRow("IPv4-mapped") << "::ffff:192.168.1.20" << false;
    QTest::newRow("unspecified") << "0.0.0.0" << false;
}

void TstRendezvous::directCandidates()
{
    QFETCH(QString, address);
    QNetworkAddressEntry entry;
    entry.setIp(QHostAddress(address));
    QTEST(DirectCandidates::isCandidate(entry), "published");
}

void TstRendezvous::directCandidatesOfRealInterfaces()
{
    if (::geteuid() != 0)
        QSKIP("needs root for a network namespace with interfaces of its own");
    if (QStandardPaths::findExecutable(QStringLiteral("ip")).isEmpty())
        QSKIP("ip (iproute2) is not installed");
    NetNamespace net;
    QVERIFY2(net.isReady(), qPrintable(net.error()));
    // A veth pair (up, with a link-local IPv6 address each) and another left down.
    const QList<QStringList> commands {
        {"link", "add", "v0", "type", "veth", "peer", "name", "v1"},
        {"link", "set", "v0", "up"},
        {"link", "set", "v1", "up"},
        {"addr", "add", "192.168.77.2/24", "dev", "v0"},
        {"addr", "add", "100.64.9.9/10", "dev", "v0"},
        {"addr", "add", "10.5.5.5/24", "dev", "v1"},
        {"-6", "addr", "add", "2001:db8::5/64", "dev", "v0", "nodad"},
        {"-6", "addr", "add", "fd00::5/64", "dev", "v1", "nodad"},
        {"link", "add", "d0", "type", "veth", "peer", "name", "d1"},
        {"addr", "add", "10.6.6.6/24", "dev", "d0"},
    };
    for (const QStringList &arguments : commands) {
        QProcess ip;
        ip.start(QStringLiteral("ip"), arguments);
        QVERIFY(ip.waitForFinished(10000));
        QVERIFY2(
            ip.exitCode() == 0, qPrintable(arguments.join(' ') + ": " + ip.readAllStandardError()));
    }
    const QList<RendezvousEndpoint> got = DirectCandidates::forPort(60704);
    QSet<QString> texts;
    for (const auto &endpoint : got)
        texts.insert(endpoint.toString());
    QCOMPARE(texts,
        (QSet<QString> {
            "192.168.77.2:60704", "100.64.9.9:60704", "10.5.5.5:60704", "[2001:db8::5]:60704"}));
    QCOMPARE(got.size(), 4);
    QCOMPARE(got.last().toString(), QStringLiteral("[2001:db8::5]:60704"));
}

void TstRendezvous::secretFiles_data()
{
    QTest::addColumn<QByteArray>("contents"); // empty: no file
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("otherOwner");
    QTest::addColumn<QByteArray>("secret"); // empty: refused
    QTest::addColumn<QString>("reason");
    QTest::newRow("0600") << QByteArray("s3cret pass\n") << 0600 << false
                          << QByteArray("s3cret pass") << "";
    QTest::newRow("0400, CRLF") << QByteArray("s3cret pass\r\n") << 0400 << false
                                << QByteArray("s3cret pass") << "";
    QTest::newRow("no line end") << QByteArray("s3cret pass") << 0600 << false
                                 << QByteArray("s3cret pass") << "";
    QTest::newRow("group may read")
        << QByteArray("s3cret pass\n") << 0640 << false << QByteArray() << "chmod 600";
    QTest::newRow("others may read")
        << QByteArray("s3cret pass\n") << 0604 << false << QByteArray() << "chmod 600";
    QTest::newRow("group may write")
        << QByteArray("s3cret pass\n") << 0620 << false << QByteArray() << "chmod 600";
    QTest::newRow("another user's")
        << QByteArray("s3cret pass\n") << 0600 << true << QByteArray() << "another user";
    QTest::newRow("only a line end")
        << QByteArray("\n") << 0600 << false << QByteArray() << "empty";
    QTest::newRow("over 1 KiB") << QByteArray(1025, 's') << 0600 << false << QByteArray()
                                << "longer than 1024";
    QTest::newRow("1 KiB") << QByteArray(1024, 's') << 0600 << false << QByteArray(1024, 's') << "";
    QTest::newRow("missing") << QByteArray() << 0600 << false << QByteArray() << "no such file";
}

void TstRendezvous::secretFiles()
{
    QFETCH(QByteArray, contents);
    QFETCH(int, mode);
    QFETCH(bool, otherOwner);
    QFETCH(QByteArray, secret);
    QFETCH(QString, reason);
    if (otherOwner && ::geteuid() != 0)
        QSKIP("needs root to give the file to another user");
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("password"));
    if (!contents.isEmpty()) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(contents);
        file.close();
        QVERIFY(::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0);
        if (otherOwner)
            QVERIFY(::chown(QFile::encodeName(path).constData(), 65534, 65534) == 0);
    }
    QString error;
    const auto read = SecretFile::read(path, &error);
    QCOMPARE(read.value_or(QByteArray()), secret);
    QVERIFY2(error.contains(reason), qPrintable(error));
    QVERIFY2(!error.contains(QLatin1String("s3cret")), qPrintable(error));
}

void TstRendezvous::publishThenLookupFinds()
{
    if (!needMosquitto())
        QSKIP("mosquitto is not installed (packages mosquitto, mosquitto-clients)");
    MosquittoRig broker;
    QVERIFY2(broker.start({}), qPrintable(broker.error()));
    RendezvousPublisher publisher(settingsFor(broker));
    QSignalSpy published(&publisher, &RendezvousPublisher::published);
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    publisher.publish(QStringLiteral("alice"), sampleRecord());
    QVERIFY(waitFor(published, QStringLiteral("alice")));

    const auto result
        = RendezvousLookup::lookup(settingsFor(broker), QStringLiteral("alice"), kLookupTimeout);
    QCOMPARE(result.outcome, Outcome::Found);
    QCOMPARE(result.record.relayed, sampleRecord().relayed);
    QCOMPARE(result.record.direct, sampleRecord().direct);
    QVERIFY(result.record.expires >= before + 15 * 60);
    QVERIFY(result.record.expires <= QDateTime::currentSecsSinceEpoch() + 15 * 60);

    const auto other
        = RendezvousLookup::lookup(settingsFor(broker), QStringLiteral("bob"), kLookupTimeout);
    QCOMPARE(other.outcome, Outcome::NoRecord);
}

void TstRendezvous::withdrawThenLookupSaysNone()
{
    if (!needMosquitto())
        QSKIP("mosquitto is not installed (packages mosquitto, mosquitto-clients)");
    MosquittoRig broker;
    QVERIFY2(broker.start({}), qPrintable(broker.error()));
    RendezvousPublisher publisher(settingsFor(broker));
    QSignalSpy published(&publisher, &RendezvousPublisher::published);
    QSignalSpy withdrawn(&publisher, &RendezvousPublisher::withdrawn);
    publisher.publish(QStringLiteral("alice"), sampleRecord());
    publisher.publish(QStringLiteral("carol"), sampleRecord(5000));
    QVERIFY(waitFor(published, QStringLiteral("alice")));
    publisher.withdraw(QStringLiteral("alice"));
    QVERIFY(waitFor(withdrawn, QStringLiteral("alice")));

    const auto gone
        = RendezvousLookup::lookup(settingsFor(broker), QStringLiteral("alice"), kLookupTimeout);
    QCOMPARE(gone.outcome, Outcome::NoRecord);
    const auto kept
        = RendezvousLookup::lookup(settingsFor(broker), QStringLiteral("carol"), kLookupTimeout);
    QCOMPARE(kept.outcome, Outcome::Found);
    QCOMPARE(kept.record.relayed->port, 5000);
}

void TstRendezvous::expiredRecordIsReportedAsSuch()
{
    if (!needMosquitto())
        QSKIP("mosquitto is not installed (packages mosquitto, mosquitto-clients)");
    MosquittoRig broker;
    QVERIFY2(broker.start({}), qPrintable(broker.error()));
    RawClient raw(broker.url());
    QVERIFY(raw.open());
    RendezvousRecord old = sampleRecord();
    old.expires = QDateTime::currentSecsSinceEpoch() - 60;
    QVERIFY(raw.publish(Rendezvous::topicFor(QStringLiteral("alice")), old.toJson()));
    QVERIFY(raw.publish(Rendezvous::topicFor(QStringLiteral("mallory")), "{\"v\":1}"));

    const auto expired
        = RendezvousLookup::lookup(settingsFor(broker), QStringLiteral("alice"), kLookupTimeout);
    QCOMPARE(expired.outcome, Outcome::Expired);
    QCOMPARE(expired.record, old);
    QVERIFY2(expired.reason.contains(QLatin1String("expired")), qPrintable(expired.reason));
    const auto malformed
        = RendezvousLookup::lookup(settingsFor(broker), QStringLiteral("mallory"), kLookupTimeout);
    QCOMPARE(malformed.outcome, Outcome::Malformed);
}

void TstRendezvous::hostileAccountsStayInTheirOwnTopics()
{
    if (!needMosquitto())
        QSKIP("mosquitto is not installed (packages mosquitto, mosquitto-clients)");
    MosquittoRig broker;
    QVERIFY2(broker.start({}), qPrintable(broker.error()));
    // Everything that lands on the broker, as another user with a wildcard would see it.
    RawClient watcher(broker.url());
    QVERIFY(watcher.open());
    QSignalSpy subscribed(&watcher.client(), &MqttClient::subscribed);
    QSignalSpy seen(&watcher.client(), &MqttClient::received);
    watcher.client().subscribe(QStringLiteral("#"));
    QVERIFY(subscribed.wait(10000));

    const QStringList accounts {QStringLiteral("a"), QStringLiteral("a/b"), QStringLiteral("a/+"),
        QStringLiteral("#"), QStringLiteral("+"), QStringLiteral("vantorelle/v1/host/#"),
        QStringLiteral("/"), QString::fromUtf8("Zoë 日本"), QStringLiteral("a\u0000b"),
        QStringLiteral("$SYS/broker")};
    RendezvousPublisher publisher(settingsFor(broker));
    QSignalSpy published(&publisher, &RendezvousPublisher::published);
    for (int i = 0; i < accounts.size(); ++i)
        publisher.publish(accounts[i], sampleRecord(quint16(1000 + i)));
    QVERIFY(waitForAll(published, accounts));
    for (int i = 0; i < accounts.size(); ++i) {
        const auto result
            = RendezvousLookup::lookup(settingsFor(broker), accounts[i], kLookupTimeout);
        QCOMPARE(result.outcome, Outcome::Found);
        QCOMPARE(result.record.relayed->port, 1000 + i);
    }

    QTRY_COMPARE_WITH_TIMEOUT(seen.size(), accounts.size(), 10000);
    const QRegularExpression form(QStringLiteral("^vantorelle/v1/host/[0-9a-f]{64}$"));
    QSet<QString> topics;
    for (const auto &args : seen) {
        const auto message = args.at(0).value<Mqtt::Publish>();
        QVERIFY2(form.match(message.topic).hasMatch(), qPrintable(message.topic));
        topics.insert(message.topic);
        for (const QString &account : accounts) {
            if (account.size() > 1)
                QVERIFY(!message.payload.contains(account.toUtf8()));
        }
    }
    QCOMPARE(topics.size(), accounts.size());
}

void TstRendezvous::refreshMovesTheExpiryOn()
{
    if (!needMosquitto())
        QSKIP("mosquitto is not installed (packages mosquitto, mosquitto-clients)");
    MosquittoRig broker;
    QVERIFY2(broker.start({}), qPrintable(broker.error()));
    RendezvousSettings settings = settingsFor(broker);
    settings.refreshInterval = std::chrono::seconds(2);
    RendezvousPublisher publisher(settings);
    QSignalSpy published(&publisher, &RendezvousPublisher::published);
    // A record made anew for each publish: its relayed port counts them.
    quint16 made = 0;
    publisher.publish(QStringLiteral("alice"), [&made] { return sampleRecord(++made); });
    QVERIFY(waitFor(published, QStringLiteral("alice")));
    const auto first = RendezvousLookup::lookup(settings, QStringLiteral("alice"), kLookupTimeout);
    QCOMPARE(first.outcome, Outcome::Found);
    QCOMPARE(first.record.relayed->port, 1);
    QVERIFY(waitFor(published, QStringLiteral("alice")));
    const auto second = RendezvousLookup::lookup(settings, QStringLiteral("alice"), kLookupTimeout);
    QCOMPARE(second.outcome, Outcome::Found);
    QCOMPARE(second.record.relayed->port, made);
    QVERIFY(made >= 2);
    QVERIFY2(second.record.expires > first.record.expires,
        qPrintable(
            QStringLiteral("%1 then %2").arg(first.record.expires).arg(second.record.expires)));
}

void TstRendezvous::republishedAfterTheBrokerRestarts()
{
    if (!needMosquitto())
        QSKIP("mosquitto is not installed (packages mosquitto, mosquitto-clients)");
    MosquittoRig broker;
    QVERIFY2(broker.start({}), qPrintable(broker.error()));
    RendezvousPublisher publisher(settingsFor(broker));
    QSignalSpy published(&publisher, &RendezvousPublisher::published);
    QSignalSpy problems(&publisher, &RendezvousPublisher::problem);
    publisher.publish(QStringLiteral("alice"), sampleRecord());
    QVERIFY(waitFor(published, QStringLiteral("alice")));

    // A broker without persistence forgets every retained message when it restarts.
    QVERIFY2(broker.restart(), qPrintable(broker.error()));
    QVERIFY(problems.wait(20000));
    QVERIFY(waitFor(published, QStringLiteral("alice"), 30000));
    const auto result
        = RendezvousLookup::lookup(settingsFor(broker), QStringLiteral("alice"), kLookupTimeout);
    QCOMPARE(result.outcome, Outcome::Found);
}

void TstRendezvous::wrongPasswordGivesAClearReason()
{
    if (!needMosquitto())
        QSKIP("mosquitto is not installed (packages mosquitto, mosquitto-clients)");
    MosquittoRig::Options options;
    options.user = QStringLiteral("host1");
    options.password = "right password";
    MosquittoRig broker;
    QVERIFY2(broker.start(options), qPrintable(broker.error()));
    RendezvousSettings settings = settingsFor(broker);
    settings.username = QStringLiteral("host1");
    settings.password = "wrong password";

    const auto refused
        = RendezvousLookup::lookup(settings, QStringLiteral("alice"), kLookupTimeout);
    QCOMPARE(refused.outcome, Outcome::Refused);
    QVERIFY2(refused.reason.contains(QLatin1String("user name or password")),
        qPrintable(refused.reason));
    QVERIFY(!refused.reason.contains(QLatin1String("wrong password")));

    // A host with the wrong password keeps trying, backing off, and says why each time.
    RendezvousPublisher publisher(settings);
    QSignalSpy problems(&publisher, &RendezvousPublisher::problem);
    publisher.publish(QStringLiteral("alice"), sampleRecord());
    QVERIFY(problems.wait(10000));
    QVERIFY(problems.wait(10000));
    QCOMPARE(problems.at(0).at(1).value<std::chrono::milliseconds>(),
        RendezvousPublisher::kFirstBackOff);
    QCOMPARE(problems.at(1).at(1).value<std::chrono::milliseconds>(),
        2 * RendezvousPublisher::kFirstBackOff);
    QVERIFY2(problems.at(0).at(0).toString().contains(QLatin1String("user name or password")),
        qPrintable(problems.at(0).at(0).toString()));
    for (const auto &args : problems)
        QVERIFY(!args.at(0).toString().contains(QLatin1String("wrong password")));

    settings.password = "right password";
    const auto allowed
        = RendezvousLookup::lookup(settings, QStringLiteral("alice"), kLookupTimeout);
    QCOMPARE(allowed.outcome, Outcome::NoRecord);
}

void TstRendezvous::aclLimitsWhatAHostMayWrite()
{
    if (!needMosquitto())
        QSKIP("mosquitto is not installed (packages mosquitto, mosquitto-clients)");
    // The operator's set-up from the README: hosts log in and write records, clients read them
    // without a login and write nothing.
    MosquittoRig::Options options;
    options.user = QStringLiteral("host1");
    options.password = "host password";
    options.anonymousToo = true;
    options.acl = "topic read vantorelle/v1/host/#\n"
                  "user host1\n"
                  "topic readwrite vantorelle/v1/host/#\n";
    MosquittoRig broker;
    QVERIFY2(broker.start(options), qPrintable(broker.error()));
    RendezvousSettings host = settingsFor(broker);
    host.username = options.user;
    host.password = options.password;
    RendezvousPublisher publisher(host);
    QSignalSpy published(&publisher, &RendezvousPublisher::published);
    publisher.publish(QStringLiteral("alice"), sampleRecord());
    QVERIFY(waitFor(published, QStringLiteral("alice")));

    // An anonymous client's write is acknowledged and dropped.
    RendezvousPublisher anonymous(settingsFor(broker));
    QSignalSpy anonymousPublished(&anonymous, &RendezvousPublisher::published);
    anonymous.publish(QStringLiteral("bob"), sampleRecord());
    QVERIFY(waitFor(anonymousPublished, QStringLiteral("bob")));
    anonymous.publish(QStringLiteral("alice"), sampleRecord(666));
    QVERIFY(waitFor(anonymousPublished, QStringLiteral("alice")));

    const auto alice
        = RendezvousLookup::lookup(settingsFor(broker), QStringLiteral("alice"), kLookupTimeout);
    QCOMPARE(alice.outcome, Outcome::Found);
    QCOMPARE(alice.record.relayed, sampleRecord().relayed);
    QCOMPARE(RendezvousLookup::lookup(settingsFor(broker), QStringLiteral("bob"), kLookupTimeout)
                 .outcome,
        Outcome::NoRecord);
}

void TstRendezvous::tlsVerifiesTheBroker()
{
    if (!needMosquitto())
        QSKIP("mosquitto is not installed (packages mosquitto, mosquitto-clients)");
    const ControlIdentity identity = ControlIdentity::generate();
    QTemporaryDir dir;
    QFile ca(dir.filePath(QStringLiteral("ca.pem")));
    QVERIFY(ca.open(QIODevice::WriteOnly));
    ca.write(identity.certificatePem);
    ca.close();
    MosquittoRig broker;
    MosquittoRig::Options options;
    options.certificatePem = identity.certificatePem;
    options.keyPem = identity.keyPem;
    QVERIFY2(broker.start(options), qPrintable(broker.error()));
    QVERIFY(broker.url().startsWith(QLatin1String("mqtts://")));

    // Its certificate is not one the system trusts: without the CA file nothing goes.
    const auto untrusted
        = RendezvousLookup::lookup(settingsFor(broker), QStringLiteral("alice"), kLookupTimeout);
    QCOMPARE(untrusted.outcome, Outcome::Unreachable);
    QVERIFY2(untrusted.reason.contains(QLatin1String("could not prove who it is")),
        qPrintable(untrusted.reason));

    RendezvousSettings settings = settingsFor(broker);
    settings.caFile = ca.fileName();
    RendezvousPublisher publisher(settings);
    QSignalSpy published(&publisher, &RendezvousPublisher::published);
    publisher.publish(QStringLiteral("alice"), sampleRecord());
    QVERIFY(waitFor(published, QStringLiteral("alice")));
    QCOMPARE(RendezvousLookup::lookup(settings, QStringLiteral("alice"), kLookupTimeout).outcome,
        Outcome::Found);
}

void TstRendezvous::unreachableBroker()
{
    quint16 port;
    {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        port = probe.serverPort();
    }
    RendezvousSettings settings;
    settings.brokerUrl = QStringLiteral("mqtt://127.0.0.1:%1").arg(port);
    const auto result = RendezvousLookup::lookup(settings, QStringLiteral("alice"), kLookupTimeout);
    QCOMPARE(result.outcome, Outcome::Unreachable);
    QVERIFY2(result.reason.contains(QStringLiteral("127.0.0.1:%1").arg(port)),
        qPrintable(result.reason));

    settings.brokerUrl = QStringLiteral("http://127.0.0.1:%1").arg(port);
    const auto badUrl = RendezvousLookup::lookup(settings, QStringLiteral("alice"), kLookupTimeout);
    QCOMPARE(badUrl.outcome, Outcome::Unreachable);
    QVERIFY2(badUrl.reason.contains(QLatin1String("mqtt://")), qPrintable(badUrl.reason));
}

void TstRendezvous::willClearsTheRecordOfALostConnection()
{
    if (!needMosquitto())
        QSKIP("mosquitto is not installed (packages mosquitto, mosquitto-clients)");
    MosquittoRig broker;
    QVERIFY2(broker.start({}), qPrintable(broker.error()));
    RendezvousSettings settings = settingsFor(broker);
    settings.willAccount = QStringLiteral("alice");
    const QString topic = Rendezvous::topicFor(QStringLiteral("alice"));

    // A DISCONNECT discards the will: the record stays.
    {
        RendezvousPublisher publisher(settings);
        QSignalSpy published(&publisher, &RendezvousPublisher::published);
        publisher.publish(QStringLiteral("alice"), sampleRecord(1000));
        QVERIFY(waitFor(published, QStringLiteral("alice")));
    }
    RawClient watcher(broker.url());
    QVERIFY(watcher.open());
    QSignalSpy seen(&watcher.client(), &MqttClient::received);
    QSignalSpy subscribed(&watcher.client(), &MqttClient::subscribed);
    watcher.client().subscribe(topic);
    QVERIFY(subscribed.wait(10000));
    QTRY_COMPARE_WITH_TIMEOUT(seen.size(), 1, 10000);
    QVERIFY(!seen.takeFirst().at(0).value<Mqtt::Publish>().payload.isEmpty());

    // A connection lost without one (the host's process gone): the broker clears the record.
    QTcpSocket lost;
    lost.connectToHost(QHostAddress::LocalHost, broker.port());
    QVERIFY(lost.waitForConnected(10000));
    Mqtt::ConnectOptions options;
    options.clientId = QStringLiteral("vantorelle-host-lost");
    options.will = Mqtt::Will {topic, {}, 1, true};
    lost.write(Mqtt::connect(options));
    QVERIFY(QTest::qWaitFor([&] { return lost.bytesAvailable() >= 4; }, 10000));
    QCOMPARE(lost.readAll(), kConnack);
    lost.abort();
    QTRY_COMPARE_WITH_TIMEOUT(seen.size(), 1, 10000);
    const auto cleared = seen.takeFirst().at(0).value<Mqtt::Publish>();
    QCOMPARE(cleared.topic, topic);
    QCOMPARE(cleared.payload, QByteArray());
    QCOMPARE(RendezvousLookup::lookup(settingsFor(broker), QStringLiteral("alice"), kLookupTimeout)
                 .outcome,
        Outcome::NoRecord);
}

void TstRendezvous::newerConnectionOutlivesTheOldWill_data()
{
    QTest::addColumn<QString>("newClientId");
    QTest::addColumn<Outcome>("outcome");
    // The broker ends the older connection of the same id when the newer connects, and publishes
    // its will then, before the newer one's record.
    QTest::newRow("the same client id") << "vantorelle-host-blip" << Outcome::Found;
    // What a host with a new id at every connection would get: the old will, late.
    QTest::newRow("another client id") << "vantorelle-host-other" << Outcome::NoRecord;
}

void TstRendezvous::newerConnectionOutlivesTheOldWill()
{
    if (!needMosquitto())
        QSKIP("mosquitto is not installed (packages mosquitto, mosquitto-clients)");
    QFETCH(QString, newClientId);
    MosquittoRig broker;
    QVERIFY2(broker.start({}), qPrintable(broker.error()));
    const QString topic = Rendezvous::topicFor(QStringLiteral("alice"));

    // The host's connection before a network blip: the host has given it up, the broker has not
    // noticed yet.
    QTcpSocket old;
    old.connectToHost(QHostAddress::LocalHost, broker.port());
    QVERIFY(old.waitForConnected(10000));
    Mqtt::ConnectOptions options;
    options.clientId = QStringLiteral("vantorelle-host-blip");
    options.will = Mqtt::Will {topic, {}, 1, true};
    old.write(Mqtt::connect(options));
    QVERIFY(QTest::qWaitFor([&] { return old.bytesAvailable() >= 4; }, 10000));
    QCOMPARE(old.readAll(), kConnack);

    RendezvousSettings settings = settingsFor(broker);
    settings.clientId = newClientId;
    settings.willAccount = QStringLiteral("alice");
    RendezvousPublisher publisher(settings);
    QSignalSpy published(&publisher, &RendezvousPublisher::published);
    publisher.publish(QStringLiteral("alice"), sampleRecord(2000));
    QVERIFY(waitFor(published, QStringLiteral("alice")));

    // The old connection goes at last, as after the broker's keep-alive runs out.
    old.abort();
    const auto result
        = RendezvousLookup::lookup(settingsFor(broker), QStringLiteral("alice"), kLookupTimeout);
    QTEST(result.outcome, "outcome");
    if (result.outcome == Outcome::Found)
        QCOMPARE(result.record.relayed->port, 2000);
}

void TstRendezvous::scriptedBroker_data()
{
    QTest::addColumn<QByteArray>("onConnect");
    QTest::addColumn<QByteArray>("onSubscribe");
    QTest::addColumn<int>("timeoutMs");
    QTest::addColumn<Outcome>("outcome");
    QTest::addColumn<QString>("reason");

    const QString topic = Rendezvous::topicFor(QStringLiteral("alice"));
    RendezvousRecord record = sampleRecord();
    record.expires = QDateTime::currentSecsSinceEpoch() + 600;
    const int t = 10000;
    QTest::newRow("a good record")
        << kConnack << kSuback + Mqtt::publish(topic, record.toJson(), 7, true) + kPingresp << t
        << Outcome::Found << "found";
    QTest::newRow("no record") << kConnack << kSuback + kPingresp << t << Outcome::NoRecord
                               << "no host";
    QTest::newRow("not authorised") << QByteArray("\x20\x02\x00\x05", 4) << QByteArray() << t
                                    << Outcome::Refused << "did not authorise";
    QTest::newRow("unknown return code") << QByteArray("\x20\x02\x00\x06", 4) << QByteArray() << t
                                         << Outcome::Malformed << "unknown CONNACK";
    QTest::newRow("CONNACK of 3 bytes") << QByteArray("\x20\x03\x00\x00\x00", 5) << QByteArray()
                                        << t << Outcome::Malformed << "not 2";
    QTest::newRow("CONNACK flags") << QByteArray("\x20\x02\x02\x00", 4) << QByteArray() << t
                                   << Outcome::Malformed << "reserved CONNACK flags";
    QTest::newRow("session present") << QByteArray("\x20\x02\x01\x00", 4) << QByteArray() << t
                                     << Outcome::Malformed << "session present";
    QTest::newRow("reserved header flags") << QByteArray("\x21\x02\x00\x00", 4) << QByteArray() << t
                                           << Outcome::Malformed << "reserved flags";
    QTest::newRow("a CONNECT from the broker")
        << QByteArray("\x10\x00", 2) << QByteArray() << t << Outcome::Malformed << "never sends";
    QTest::newRow("type 0") << QByteArray("\x00\x00", 2) << QByteArray() << t << Outcome::Malformed
                            << "never sends";
    QTest::newRow("PUBLISH before CONNACK")
        << Mqtt::publish(topic, record.toJson(), 7, true) << QByteArray() << t << Outcome::Malformed
        << "before its CONNACK";
    QTest::newRow("second CONNACK")
        << kConnack << kConnack << t << Outcome::Malformed << "second CONNACK";
    QTest::newRow("SUBACK for another id") << kConnack << QByteArray("\x90\x03\x00\x09\x00", 5) << t
                                           << Outcome::Malformed << "SUBACK for nothing";
    QTest::newRow("SUBACK refused") << kConnack << QByteArray("\x90\x03\x00\x01\x80", 5) << t
                                    << Outcome::Refused << "does not let";
    QTest::newRow("PUBACK never asked for") << kConnack << QByteArray("\x40\x02\x00\x01", 4) << t
                                            << Outcome::Malformed << "PUBACK for nothing";
    QTest::newRow("oversized remaining length")
        << kConnack << kSuback + QByteArray("\x30\xff\xff\xff\x7f", 5) << t << Outcome::Malformed
        << "above the limit";
    QTest::newRow("just over the limit") << kConnack << kSuback + QByteArray("\x30\x81\x80\x01", 4)
                                         << t << Outcome::Malformed << "above the limit";
    QTest::newRow("five-byte remaining length")
        << kConnack << kSuback + QByteArray("\x30\x80\x80\x80\x80\x01", 6) << t
        << Outcome::Malformed << "longer than four bytes";
    QTest::newRow("QoS 3") << kConnack << kSuback + QByteArray("\x36\x04\x00\x01x\x00", 6) << t
                           << Outcome::Malformed << "QoS 3";
    QTest::newRow("topic past the packet") << kConnack
                                           << kSuback
            + QByteArray("\x30\x05\x00\x10"
                         "abc",
                7) << t << Outcome::Malformed
                                           << "runs past";
    QTest::newRow("wildcard topic")
        << kConnack << kSuback + Mqtt::publish(QStringLiteral("vantorelle/#"), "x", 7, true) << t
        << Outcome::Malformed << "invalid topic";
    QTest::newRow("invalid UTF-8 topic")
        << kConnack << kSuback + QByteArray("\x30\x05\x00\x02\xc3\x28x", 7) << t
        << Outcome::Malformed << "invalid topic";
    QTest::newRow("another topic") << kConnack
                                   << kSuback
            + Mqtt::publish(Rendezvous::topicFor(QStringLiteral("bob")), record.toJson(), 7, true)
                                   << t << Outcome::Malformed << "another topic";
    QTest::newRow("record over 4 KiB")
        << kConnack << kSuback + Mqtt::publish(topic, QByteArray(5000, ' '), 7, true) << t
        << Outcome::Malformed << "above 4096";
    QTest::newRow("record not JSON") << kConnack << kSuback + Mqtt::publish(topic, "{{", 7, true)
                                     << t << Outcome::Malformed << "not JSON";
    QTest::newRow("silent after connecting") << QByteArray() << QByteArray() << 500
                                             << Outcome::TimedOut << "did not answer within 500 ms";
    QTest::newRow("silent after CONNACK")
        << kConnack << QByteArray() << 500 << Outcome::TimedOut << "did not answer within 500 ms";
}

void TstRendezvous::scriptedBroker()
{
    QFETCH(QByteArray, onConnect);
    QFETCH(QByteArray, onSubscribe);
    QFETCH(int, timeoutMs);
    QFETCH(QString, reason);
    ScriptedBroker broker(onConnect, onSubscribe);
    RendezvousSettings settings;
    settings.brokerUrl = broker.url();
    const auto result = RendezvousLookup::lookup(
        settings, QStringLiteral("alice"), std::chrono::milliseconds(timeoutMs));
    QTEST(result.outcome, "outcome");
    QVERIFY2(result.reason.contains(reason), qPrintable(result.reason));
}

void TstRendezvous::silentBrokerIsNoticedByItsPings()
{
    // It takes the record, then never answers again, as a connection whose NAT mapping is gone.
    ScriptedBroker broker(kConnack, QByteArray("\x40\x02\x00\x01", 4));
    RendezvousSettings settings;
    settings.brokerUrl = broker.url();
    settings.keepAlive = std::chrono::seconds(1);
    RendezvousPublisher publisher(settings);
    QSignalSpy published(&publisher, &RendezvousPublisher::published);
    QSignalSpy problems(&publisher, &RendezvousPublisher::problem);
    publisher.publish(QStringLiteral("alice"), sampleRecord());
    QVERIFY(waitFor(published, QStringLiteral("alice")));
    QVERIFY(problems.wait(10000));
    QVERIFY2(problems.at(0).at(0).toString().contains(QLatin1String("did not answer a ping")),
        qPrintable(problems.at(0).at(0).toString()));
}

QTEST_GUILESS_MAIN(TstRendezvous)
#include "tst_rendezvous.moc"
