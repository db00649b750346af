#include "relay.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

namespace {
// Accepts on loopback; each connection is handed to `onConnection`.
class Listener : public QTcpServer
{
public:
    std::function<void(QTcpSocket *)> onConnection;
    Listener()
    {
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *s = nextPendingConnection())
                onConnection(s);
        });
        listen(QHostAddress::LocalHost);
    }
};

QByteArray randomBytes(qsizetype n)
{
    QByteArray bytes(n, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), n / 4);
    for (qsizetype i = n / 4 * 4; i < n; ++i)
        bytes[i] = char(QRandomGenerator::global()->bounded(256));
    return bytes;
}
} // namespace

class TestRelay : public QObject
{
    Q_OBJECT

    // The front listener relays each accepted connection to `target`.
    Relay *m_relay = nullptr;
    void relayTo(Listener &front, const Listener &target, qint64 highWater)
    {
        front.onConnection = [this, &target, highWater](QTcpSocket *accepted) {
            auto *upstream = new QTcpSocket;
            upstream->connectToHost(QHostAddress::LocalHost, target.serverPort());
            QVERIFY(upstream->waitForConnected(5000));
            m_relay = new Relay(accepted, upstream, highWater);
        };
    }

private slots:
    void init() { m_relay = nullptr; }

    void carriesBytesBothWaysUnchanged_data()
    {
        QTest::addColumn<qsizetype>("size");
        QTest::newRow("1 byte") << qsizetype(1);
        QTest::newRow("1 MiB") << qsizetype(1 << 20);
    }

    void carriesBytesBothWaysUnchanged()
    {
        QFETCH(qsizetype, size);
        Listener echo;
        echo.onConnection = [](QTcpSocket *s) {
            QObject::connect(s, &QTcpSocket::readyRead, s, [s] { s->write(s->readAll()); });
        };
        Listener front;
        relayTo(front, echo, Relay::kDefaultHighWater);

        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, front.serverPort());
        QVERIFY(client.waitForConnected(5000));
        const QByteArray payload = randomBytes(size);
        client.write(payload);
        QByteArray received;
        connect(&client, &QTcpSocket::readyRead, this, [&] { received += client.readAll(); });
        QTRY_COMPARE_WITH_TIMEOUT(received.size(), payload.size(), 20000);
        QCOMPARE(QCryptographicHash::hash(received, QCryptographicHash::Sha256),
            QCryptographicHash::hash(payload, QCryptographicHash::Sha256));
        QVERIFY(m_relay);
        QCOMPARE(m_relay->bytesAtoB(), size);
        QCOMPARE(m_relay->bytesBtoA(), size);
    }

    void slowReaderHoldsTheRelayBuffersAtTheBound()
    {
        constexpr qint64 highWater = 64 * 1024;
        QTcpSocket *sinkSocket = nullptr;
        QByteArray sunk;
        bool reading = false;
        Listener sink; // reads nothing until told to
        sink.onConnection = [&](QTcpSocket *s) {
            sinkSocket = s;
            s->setReadBufferSize(4096); // keep the sink's own buffer small, so TCP pushes back
            QObject::connect(s, &QTcpSocket::readyRead, s, [&, s] {
                if (reading)
                    sunk += s->readAll();
            });
        };
        Listener front;
        relayTo(front, sink, highWater);

        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, front.serverPort());
        QVERIFY(client.waitForConnected(5000));
        const QByteArray payload = randomBytes(32 << 20);
        client.write(payload);
        QTRY_VERIFY(m_relay && sinkSocket);

        // While the sink stalls, what the relay holds (read and unsent) stays within its bounds.
        qint64 worst = 0;
        for (int i = 0; i < 40; ++i) {
            QTest::qWait(25);
            for (QTcpSocket *s : m_relay->findChildren<QTcpSocket *>())
                worst = std::max(worst, s->bytesToWrite() + s->bytesAvailable());
        }
        QVERIFY2(worst <= 2 * highWater, qPrintable(QString::number(worst)));
        QVERIFY(client.bytesToWrite() > 0); // the client is the one that waits

        reading = true;
        sinkSocket->setReadBufferSize(0);
        sunk += sinkSocket->readAll();
        QTRY_COMPARE_WITH_TIMEOUT(sunk.size(), payload.size(), 60000);
        QVERIFY(sunk == payload);
    }

    void closingOneSideDeliversItsLastBytesAndClosesTheOther()
    {
        QTcpSocket *target = nullptr;
        QByteArray atTarget;
        Listener sink;
        sink.onConnection = [&](QTcpSocket *s) {
            target = s;
            QObject::connect(s, &QTcpSocket::readyRead, s, [&, s] { atTarget += s->readAll(); });
        };
        Listener front;
        relayTo(front, sink, Relay::kDefaultHighWater);

        auto *client = new QTcpSocket(this);
        client->connectToHost(QHostAddress::LocalHost, front.serverPort());
        QVERIFY(client->waitForConnected(5000));
        QTRY_VERIFY(m_relay && target);
        QSignalSpy finished(m_relay, &Relay::finished);
        client->write("last words");
        client->disconnectFromHost();
        QTRY_COMPARE(atTarget, QByteArray("last words"));
        QTRY_COMPARE(target->state(), QAbstractSocket::UnconnectedState);
        QTRY_COMPARE(finished.count(), 1);
        delete client;
    }

    // The side that closes may leave much in flight: all of it is still delivered, also while
    // the other side's write buffer is full and flushes in many steps.
    void closingWithMuchInFlightDeliversEverything_data()
    {
        QTest::addColumn<qint64>("highWater");
        QTest::newRow("64 KiB bound") << qint64(64 * 1024);
        QTest::newRow("default bound") << Relay::kDefaultHighWater;
    }

    void closingWithMuchInFlightDeliversEverything()
    {
        QFETCH(qint64, highWater);
        QTcpSocket *target = nullptr;
        QByteArray atTarget;
        Listener sink;
        sink.onConnection = [&](QTcpSocket *s) {
            target = s;
            s->setReadBufferSize(4096); // a slow reader: the relay's buffer stays full
            QObject::connect(s, &QTcpSocket::readyRead, s, [&, s] { atTarget += s->readAll(); });
        };
        Listener front;
        relayTo(front, sink, highWater);

        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, front.serverPort());
        QVERIFY(client.waitForConnected(5000));
        const QByteArray payload = randomBytes(16 << 20);
        client.write(payload);
        client.disconnectFromHost(); // after its buffer is written
        QTRY_VERIFY(m_relay);
        QSignalSpy finished(m_relay, &Relay::finished);
        QTRY_COMPARE_WITH_TIMEOUT(client.state(), QAbstractSocket::UnconnectedState, 60000);
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 60000);
        QTRY_COMPARE_WITH_TIMEOUT(target->state(), QAbstractSocket::UnconnectedState, 60000);
        atTarget += target->readAll();
        QCOMPARE(atTarget.size(), payload.size());
        QVERIFY(atTarget == payload);
    }
};

QTEST_GUILESS_MAIN(TestRelay)
#include "tst_relay.moc"
