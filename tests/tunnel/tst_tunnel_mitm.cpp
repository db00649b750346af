// Someone between a tunnel client and the host, as an attacker on the network would be: a relay
// that terminates the client's connection and opens its own to the host. It gets no session,
// no code and no plaintext, whatever it does with the bytes.
#include "echo_target.h"
#include "secure_channel.h"
#include "srp_exchange.h"
#include "tunnel_client.h"
#include "tunnel_server.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

namespace {
const QString kAccount = QStringLiteral("alice");
const QString kCode = QStringLiteral("pair-7731");
const QByteArray kSecretData = "the client's private query";

// Relays between a client it accepts and its own connection to the host; `onClientLine` and
// `onHostBytes` let a test play the attacker.
class Middle : public QTcpServer
{
public:
    explicit Middle(quint16 hostPort)
    {
        listen(QHostAddress::LocalHost);
        connect(this, &QTcpServer::newConnection, this, [this, hostPort] {
            client = nextPendingConnection();
            host = new QTcpSocket(this);
            host->connectToHost(QHostAddress::LocalHost, hostPort);
            connect(client, &QTcpSocket::readyRead, this, [this] {
                const QByteArray bytes = client->readAll();
                fromClient += bytes;
                toHost(bytes);
            });
            connect(host, &QTcpSocket::readyRead, this, [this] {
                const QByteArray bytes = host->readAll();
                fromHost += bytes;
                toClient(bytes);
            });
            connect(host, &QTcpSocket::disconnected, client, &QTcpSocket::disconnectFromHost);
            connect(client, &QTcpSocket::disconnected, host, &QTcpSocket::disconnectFromHost);
        });
    }
    std::function<void(const QByteArray &)> toHost
        = [this](const QByteArray &b) { host->write(b); };
    std::function<void(const QByteArray &)> toClient
        = [this](const QByteArray &b) { client->write(b); };
    QTcpSocket *client = nullptr;
    QTcpSocket *host = nullptr;
    QByteArray fromClient;
    QByteArray fromHost;
};

struct Outcome
{
    bool ready = false;
    bool unproven = false;
    int refused = 0;
    QString failed;
    std::unique_ptr<SecureChannel> channel;
};

// Splits a byte stream into its lines, keeping what follows the last newline.
QList<QByteArray> takeLines(QByteArray &buffer)
{
    QList<QByteArray> lines;
    qsizetype nl;
    while ((nl = buffer.indexOf('\n')) >= 0) {
        lines << buffer.left(nl + 1);
        buffer.remove(0, nl + 1);
    }
    return lines;
}
} // namespace

class TestTunnelMitm : public QObject
{
    Q_OBJECT

    EchoTarget *m_target = nullptr;
    TunnelServer *m_server = nullptr;
    QStringList m_log;

    void connectClient(quint16 port, QTcpSocket &socket, Outcome &out, TunnelClient *&client)
    {
        socket.connectToHost(QHostAddress::LocalHost, port);
        client = new TunnelClient(&socket, {kAccount, kCode, QStringLiteral("laptop")}, &socket);
        connect(client, &TunnelClient::ready, this, [&out, client] {
            out.ready = true;
            out.channel = client->takeChannel();
        });
        connect(client, &TunnelClient::hostUnproven, this, [&out] { out.unproven = true; });
        connect(client, &TunnelClient::refused, this,
            [&out](int c, const QString &) { out.refused = c; });
        connect(client, &TunnelClient::failed, this, [&out](const QString &w) { out.failed = w; });
    }
    static bool done(const Outcome &o)
    {
        return o.ready || o.unproven || o.refused || !o.failed.isEmpty();
    }

private slots:
    void init()
    {
        m_log.clear();
        m_target = new EchoTarget;
        TunnelServer::Settings s;
        s.listenAddress = QHostAddress::LocalHost;
        s.listenPort = 0;
        s.targetPort = m_target->serverPort();
        m_server = new TunnelServer(s);
        m_server->setCredentials(kAccount, kCode);
        connect(m_server, &TunnelServer::log, this, [this](const QString &l) { m_log << l; });
        QString error;
        QVERIFY(m_server->start(&error));
    }
    void cleanup()
    {
        delete m_server;
        delete m_target;
    }

    void impostorGetsNoSessionAndNoCode()
    {
        // The middle answers the client with a challenge of its own, made for its best guess,
        // and passes the client's proof on to the real host.
        Middle middle(m_server->port());
        Srp::ServerExchange impostor(Srp::Verifier::create(kAccount, QStringLiteral("guess")));
        QByteArray hostLines, clientLines;
        Handshake::Proof stolen;
        bool impostorGuessRight = true;
        middle.toClient = [&](const QByteArray &b) {
            hostLines += b;
            for (const QByteArray &line : takeLines(hostLines)) {
                if (Handshake::parseChallenge(line.trimmed()).value)
                    middle.client->write(
                        Handshake::encodeChallenge({impostor.salt(), impostor.publicValue()}));
                else
                    middle.client->write(line); // the host's refusal
            }
        };
        middle.toHost = [&](const QByteArray &b) {
            clientLines += b;
            for (const QByteArray &line : takeLines(clientLines)) {
                middle.host->write(line);
                if (const auto proof = Handshake::parseProof(line.trimmed()); proof.value) {
                    stolen = *proof.value;
                    impostorGuessRight = impostor.verify(stolen.clientPublic, stolen.proof)
                        == Srp::ServerExchange::Outcome::Accepted;
                    // It cannot make the host's proof, so it sends something.
                    middle.client->write(Handshake::encodeServerProof(QByteArray(32, '\x42')));
                }
            }
        };
        QSignalSpy opened(m_server, &TunnelServer::tunnelOpened);
        QTcpSocket socket;
        Outcome out;
        TunnelClient *client = nullptr;
        connectClient(middle.serverPort(), socket, out, client);
        QVERIFY(QTest::qWaitFor([&] { return done(out); }, 15000));
        QVERIFY(out.unproven); // the client notices and opens nothing
        QVERIFY(!out.ready);
        QVERIFY(!impostorGuessRight); // its one guess was wrong, and that is all it learnt
        // The host refuses the proof made for another challenge.
        QVERIFY(QTest::qWaitFor([&] { return middle.fromHost.contains("4010"); }, 5000));
        QCOMPARE(opened.size(), 0);
        QCOMPARE(m_server->openTunnels(), 0);
        for (const QByteArray &seen : {middle.fromClient, middle.fromHost})
            QVERIFY(!seen.contains(kCode.toUtf8()) && !seen.contains("laptop"));
    }

    void relayThatPassesEverythingSeesOnlyCiphertextAndCannotChangeIt()
    {
        Middle middle(m_server->port());
        QTcpSocket socket;
        Outcome out;
        TunnelClient *client = nullptr;
        connectClient(middle.serverPort(), socket, out, client);
        QVERIFY(QTest::qWaitFor([&] { return done(out); }, 15000));
        QVERIFY(out.ready);
        socket.write(out.channel->sealer.seal(kSecretData));
        QByteArray echoed;
        QVERIFY(QTest::qWaitFor(
            [&] {
                QList<QByteArray> pieces;
                out.channel->opener.open(socket.readAll(), pieces);
                for (const QByteArray &p : pieces)
                    echoed += p;
                return echoed == kSecretData;
            },
            5000));
        for (const QByteArray &seen : {middle.fromClient, middle.fromHost}) {
            QVERIFY(!seen.contains(kSecretData));
            QVERIFY(!seen.contains(kCode.toUtf8()));
            QVERIFY(!seen.contains("laptop")); // the client ID travels sealed too
        }
        // One changed bit in a record: the host closes the tunnel.
        middle.toHost = [&](const QByteArray &b) {
            QByteArray changed = b;
            changed[changed.size() - 1] = char(changed[changed.size() - 1] ^ 1);
            middle.host->write(changed);
        };
        socket.write(out.channel->sealer.seal(QByteArray("more")));
        QVERIFY(QTest::qWaitFor(
            [&] { return socket.state() == QAbstractSocket::UnconnectedState; }, 5000));
        QVERIFY(m_log.join('\n').contains("did not authenticate"));
        QVERIFY(QTest::qWaitFor([&] { return m_server->openTunnels() == 0; }, 5000));
    }

    void replayedHandshakeIsRefused()
    {
        // A recording of a good client's bytes, played to the host again.
        Middle middle(m_server->port());
        QTcpSocket socket;
        Outcome out;
        TunnelClient *client = nullptr;
        connectClient(middle.serverPort(), socket, out, client);
        QVERIFY(QTest::qWaitFor([&] { return done(out); }, 15000));
        QVERIFY(out.ready);
        const QByteArray recording = middle.fromClient;
        QTcpSocket replay;
        replay.connectToHost(QHostAddress::LocalHost, m_server->port());
        QVERIFY(QTest::qWaitFor(
            [&] { return replay.state() == QAbstractSocket::ConnectedState; }, 5000));
        replay.write(recording);
        QByteArray answer;
        QVERIFY(QTest::qWaitFor(
            [&] {
                answer += replay.readAll();
                return answer.count('\n') >= 2;
            },
            5000));
        QVERIFY2(answer.contains("\"code\":4010"), answer.constData());
        QCOMPARE(m_server->openTunnels(), 1); // only the real client's
    }
};

QTEST_GUILESS_MAIN(TestTunnelMitm)
#include "tst_tunnel_mitm.moc"
