#include "common/control_identity.h"
#include "loopback_listener.h"
#include "raw_sink.h"
#include "relay.h"
#include "secure_channel.h"

#include <QCryptographicHash>
#include <QPointer>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QSocketNotifier>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
const QByteArray kClientKey(32, 'c');
const QByteArray kHostKey(32, 'h');

// Forwards between accepted connections and `target` byte for byte, with the byte at
// `flipAt` (counted from the front towards the target) changed.
struct Tamperer
{
    Listener listener;
    qint64 seen = 0;
    qint64 flipAt = -1;
    explicit Tamperer(const Listener &target)
    {
        listener.onConnection = [this, &target](QTcpSocket *front) {
            auto *back = new QTcpSocket(front);
            back->connectToHost(QHostAddress::LocalHost, target.serverPort());
            QObject::connect(front, &QTcpSocket::readyRead, back, [this, front, back] {
                QByteArray bytes = front->readAll();
                if (flipAt >= seen && flipAt < seen + bytes.size())
                    bytes[flipAt - seen] = char(bytes[flipAt - seen] ^ 0x20);
                seen += bytes.size();
                back->write(bytes);
            });
            QObject::connect(back, &QTcpSocket::readyRead, front,
                [front, back] { front->write(back->readAll()); });
            QObject::connect(
                back, &QTcpSocket::disconnected, front, [front] { front->disconnectFromHost(); });
        };
    }
};
// Passes bytes on between accepted connections and `target`, and when either side closes it
// closes the other at once, dropping what it still holds for it: as a TURN relay may.
struct DroppingHop
{
    Listener listener;
    explicit DroppingHop(const Listener &target)
    {
        listener.onConnection = [&target](QTcpSocket *front) {
            auto *back = new QTcpSocket(front);
            back->connectToHost(QHostAddress::LocalHost, target.serverPort());
            for (auto [from, to] : {std::pair {front, back}, std::pair {back, front}}) {
                QObject::connect(
                    from, &QTcpSocket::readyRead, to, [from, to] { to->write(from->readAll()); });
                QObject::connect(from, &QTcpSocket::disconnected, to, [to] { to->abort(); });
            }
        };
    }
};
// Passes `cutAt` bytes on towards `target`, then ends that connection as if its sender had,
// which anyone on the path can do, and drops the other.
struct Cutter
{
    Listener listener;
    qint64 seen = 0;
    qint64 cutAt;
    Cutter(const Listener &target, qint64 cutAt)
        : cutAt(cutAt)
    {
        listener.onConnection = [this, &target](QTcpSocket *front) {
            auto *back = new QTcpSocket(front);
            back->connectToHost(QHostAddress::LocalHost, target.serverPort());
            QObject::connect(front, &QTcpSocket::readyRead, back, [this, front, back] {
                const QByteArray bytes = front->readAll();
                if (seen >= this->cutAt)
                    return;
                back->write(bytes.left(this->cutAt - seen));
                seen += bytes.size();
                if (seen >= this->cutAt) {
                    back->disconnectFromHost();
                    front->abort();
                }
            });
        };
    }
};
// Sends `payload` to the connection it accepts, then ends it.
struct Source
{
    Listener listener;
    explicit Source(QByteArray payload)
    {
        listener.onConnection = [payload](QTcpSocket *s) {
            s->write(payload);
            s->disconnectFromHost(); // once it is written
        };
    }
};
// Reads what `socket` has at a pace, so that whatever sends to it holds the rest for a while.
void readSlowly(QTcpSocket *socket, QByteArray *into)
{
    constexpr qint64 kBite = 64 * 1024;
    socket->setReadBufferSize(kBite);
    auto *timer = new QTimer(socket);
    QObject::connect(
        timer, &QTimer::timeout, socket, [socket, into] { *into += socket->read(kBite); });
    timer->start(2);
}
// Accepts a connection and keeps what it receives; with a small read buffer, a slow reader,
// and paced, a slower one.
struct Sink
{
    Listener listener;
    QTcpSocket *socket = nullptr;
    QByteArray received;
    explicit Sink(qint64 readBuffer = 0, bool paced = false)
    {
        listener.onConnection = [this, readBuffer, paced](QTcpSocket *s) {
            socket = s;
            if (paced)
                return readSlowly(s, &received);
            if (readBuffer > 0)
                s->setReadBufferSize(readBuffer);
            QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] { received += s->readAll(); });
        };
    }
};
// Takes TLS and passes the plaintext on to `target` and back, as a relay reached with turns:
// does: the relay's side towards it is a QSslSocket, whose bytes the relay copies itself.
struct TlsFront
{
    ControlIdentity identity = ControlIdentity::generate();
    QSslServer server;
    explicit TlsFront(const QTcpServer &target)
    {
        server.setSslConfiguration(identity.serverConfiguration());
        QObject::connect(
            &server, &QSslServer::pendingConnectionAvailable, &server, [this, &target] {
                while (QTcpSocket *front = server.nextPendingConnection()) {
                    auto *back = new QTcpSocket(front);
                    back->connectToHost(QHostAddress::LocalHost, target.serverPort());
                    QObject::connect(front, &QTcpSocket::readyRead, back,
                        [front, back] { back->write(front->readAll()); });
                    QObject::connect(back, &QTcpSocket::readyRead, front,
                        [front, back] { front->write(back->readAll()); });
                    QObject::connect(back, &QTcpSocket::disconnected, front,
                        [front] { front->disconnectFromHost(); });
                    QObject::connect(front, &QTcpSocket::disconnected, back,
                        [back] { back->disconnectFromHost(); });
                }
            });
        server.listen(QHostAddress::LocalHost);
    }
    // A socket to it, encrypted.
    QSslSocket *connect() const
    {
        auto *s = new QSslSocket;
        s->setSslConfiguration(ControlIdentity::pinnedConfiguration(identity.certificatePem));
        s->connectToHostEncrypted(QStringLiteral("127.0.0.1"), server.serverPort());
        return s;
    }
};
} // namespace

class TestRelay : public QObject
{
    Q_OBJECT

    // The front listener relays each accepted connection to `target`.
    QPointer<Relay> m_relay;
    void relayTo(Listener &front, const Listener &target, qint64 highWater)
    {
        front.onConnection = [this, &target, highWater](QTcpSocket *accepted) {
            auto *upstream = new QTcpSocket;
            upstream->connectToHost(QHostAddress::LocalHost, target.serverPort());
            QVERIFY(upstream->waitForConnected(5000));
            m_relay = new Relay(accepted, upstream, highWater);
        };
    }

    // The tunnel's shape: the client's relay seals towards the host's relay, which opens and
    // passes the plaintext to `target`; `hop` is where the client's relay sends its records.
    QPointer<Relay> m_hostRelay;
    int m_hostTampered = 0; // counted from the start: the relay may be gone before a spy is made
    // With `tls`, the host's relay reaches the target through a TlsFront.
    std::unique_ptr<TlsFront> m_tlsFront;
    // With `endRecords`, both ends have agreed on them.
    int m_hostCut = 0;
    void tunnelTo(Listener &front, Listener &host, quint16 hop, const QTcpServer &target,
        bool tls = false, bool endRecords = false)
    {
        if (tls)
            m_tlsFront = std::make_unique<TlsFront>(target);
        const auto channel = [endRecords](const QByteArray &send, const QByteArray &receive) {
            auto c = std::make_unique<SecureChannel>(send, receive);
            if (endRecords)
                c->agreeOnEndRecords();
            return c;
        };
        front.onConnection = [this, hop, channel](QTcpSocket *accepted) {
            auto *toHost = new QTcpSocket;
            toHost->connectToHost(QHostAddress::LocalHost, hop);
            QVERIFY(toHost->waitForConnected(5000));
            m_relay = new Relay(
                accepted, toHost, channel(kClientKey, kHostKey), Relay::kDefaultHighWater);
        };
        host.onConnection = [this, &target, tls, channel](QTcpSocket *accepted) {
            QTcpSocket *toTarget = tls ? m_tlsFront->connect() : new QTcpSocket;
            if (!tls)
                toTarget->connectToHost(QHostAddress::LocalHost, target.serverPort());
            QVERIFY(toTarget->waitForConnected(5000));
            // The TLS front shares this thread: the wait must let it run.
            if (tls)
                QVERIFY(QTest::qWaitFor(
                    [toTarget] { return qobject_cast<QSslSocket *>(toTarget)->isEncrypted(); },
                    10000));
            m_hostRelay = new Relay(
                toTarget, accepted, channel(kHostKey, kClientKey), Relay::kDefaultHighWater);
            connect(m_hostRelay, &Relay::tampered, this, [this] { ++m_hostTampered; });
            connect(m_hostRelay, &Relay::cutShort, this, [this] { ++m_hostCut; });
        };
    }

    static void echoAll(Listener &echo)
    {
        echo.onConnection = [](QTcpSocket *s) {
            QObject::connect(s, &QTcpSocket::readyRead, s, [s] { s->write(s->readAll()); });
        };
    }

private slots:
    void init()
    {
        m_relay = nullptr;
        m_hostRelay = nullptr;
        m_hostTampered = 0;
        m_hostCut = 0;
        m_tlsFront.reset();
    }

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

    void slowReaderHoldsTheRelayBuffersAtTheBound_data()
    {
        QTest::addColumn<bool>("sealed");
        QTest::addColumn<qint64>("highWater");
        QTest::newRow("plain, 64 KiB bound") << false << qint64(64 * 1024);
        // Large reads: sealed, opened and sent on helper threads.
        QTest::newRow("tunnel, default bound") << true << Relay::kDefaultHighWater;
    }

    void slowReaderHoldsTheRelayBuffersAtTheBound()
    {
        QFETCH(bool, sealed);
        QFETCH(qint64, highWater);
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
        Listener front, host;
        if (sealed)
            tunnelTo(front, host, host.serverPort(), sink);
        else
            relayTo(front, sink, highWater);

        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, front.serverPort());
        QVERIFY(client.waitForConnected(5000));
        const QByteArray payload = randomBytes(48 << 20);
        client.write(payload);
        QTRY_VERIFY(m_relay && sinkSocket && (!sealed || m_hostRelay));

        // While the sink stalls, what each relay holds (read and unsent) stays within its bound.
        qint64 worst = 0;
        for (int i = 0; i < 40; ++i) {
            QTest::qWait(25);
            worst = std::max(worst, m_relay->heldBytes());
            if (m_hostRelay)
                worst = std::max(worst, m_hostRelay->heldBytes());
        }
        const qint64 records = sealed ? highWater / SecureRecord::kMaxRecordBytes + 1 : 0;
        // Opening, each of the two reads in flight begins with the piece of a record that the
        // read before it left over (held by both until that one has gone), and the next
        // leftover waits for the next read: up to three pieces of a whole record each.
        const qint64 wholeRecord
            = SecureRecord::kHeaderBytes + SecureRecord::kMaxRecordBytes + SecureRecord::kTagBytes;
        QVERIFY2(worst > 0
                && worst <= highWater
                        + records * (SecureRecord::kHeaderBytes + SecureRecord::kTagBytes)
                        + (sealed ? 3 * wholeRecord : 0),
            qPrintable(QString::number(worst)));
        QVERIFY(client.bytesToWrite() > 0); // the client is the one that waits

        reading = true;
        sinkSocket->setReadBufferSize(0);
        sunk += sinkSocket->readAll();
        QTRY_COMPARE_WITH_TIMEOUT(sunk.size(), payload.size(), 60000);
        QVERIFY(sunk == payload);
    }

    void closingOneSideDeliversItsLastBytesAndClosesTheOther()
    {
        Sink sink;
        Listener front;
        relayTo(front, sink.listener, Relay::kDefaultHighWater);

        auto *client = new QTcpSocket(this);
        client->connectToHost(QHostAddress::LocalHost, front.serverPort());
        QVERIFY(client->waitForConnected(5000));
        QTRY_VERIFY(m_relay && sink.socket);
        QSignalSpy finished(m_relay, &Relay::finished);
        client->write("last words");
        client->disconnectFromHost();
        QTRY_COMPARE(sink.received, QByteArray("last words"));
        QTRY_COMPARE(sink.socket->state(), QAbstractSocket::UnconnectedState);
        QTRY_COMPARE(finished.count(), 1);
        delete client;
    }

    // The side that closes may leave much in flight: all of it is still delivered, also while
    // the other side's write buffer is full and flushes in many steps.
    void closingWithMuchInFlightDeliversEverything_data()
    {
        QTest::addColumn<bool>("sealed");
        QTest::addColumn<qint64>("highWater");
        QTest::newRow("64 KiB bound") << false << qint64(64 * 1024);
        QTest::newRow("default bound") << false << Relay::kDefaultHighWater;
        // The tunnel's shape: large reads are sealed, opened and sent on helper threads.
        QTest::newRow("tunnel, default bound") << true << Relay::kDefaultHighWater;
    }

    void closingWithMuchInFlightDeliversEverything()
    {
        QFETCH(bool, sealed);
        QFETCH(qint64, highWater);
        Sink sink(4096); // a slow reader: the relays' buffers stay full
        Listener front, host;
        if (sealed)
            tunnelTo(front, host, host.serverPort(), sink.listener);
        else
            relayTo(front, sink.listener, highWater);

        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, front.serverPort());
        QVERIFY(client.waitForConnected(5000));
        const QByteArray payload = randomBytes(16 << 20);
        client.write(payload);
        client.disconnectFromHost(); // after its buffer is written
        QTRY_VERIFY(sealed ? m_hostRelay : m_relay);
        QSignalSpy finished(sealed ? m_hostRelay : m_relay, &Relay::finished);
        QTRY_COMPARE_WITH_TIMEOUT(client.state(), QAbstractSocket::UnconnectedState, 60000);
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 60000);
        QTRY_COMPARE_WITH_TIMEOUT(sink.socket->state(), QAbstractSocket::UnconnectedState, 60000);
        sink.received += sink.socket->readAll();
        QCOMPARE(sink.received.size(), payload.size());
        QVERIFY(sink.received == payload);
    }

    void sealedHopCarriesBytesBothWaysUnchanged_data()
    {
        QTest::addColumn<qsizetype>("size");
        QTest::addColumn<bool>("tls");
        for (const bool tls : {false, true}) {
            const char *to = tls ? ", target over TLS" : "";
            QTest::addRow("1 byte%s", to) << qsizetype(1) << tls;
            QTest::addRow("a record and a byte%s", to) << SecureRecord::kMaxRecordBytes + 1 << tls;
            QTest::addRow("8 MiB%s", to) << qsizetype(8 << 20) << tls;
        }
    }

    void sealedHopCarriesBytesBothWaysUnchanged()
    {
        QFETCH(qsizetype, size);
        QFETCH(bool, tls);
        Listener echo, host, front;
        echoAll(echo);
        tunnelTo(front, host, host.serverPort(), echo, tls);
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, front.serverPort());
        QVERIFY(client.waitForConnected(5000));
        const QByteArray payload = randomBytes(size);
        QByteArray received;
        connect(&client, &QTcpSocket::readyRead, this, [&] { received += client.readAll(); });
        client.write(payload);
        QTRY_COMPARE_WITH_TIMEOUT(received.size(), payload.size(), 60000);
        QVERIFY(received == payload);
        // Between the relays the bytes are records: more of them than the plaintext.
        QVERIFY(m_hostRelay);
        QVERIFY(m_hostRelay->bytesBtoA() > size);
        QCOMPARE(m_hostRelay->bytesAtoB(), size);
    }

    // A request/reply protocol waits on every small message: each goes on at once, in its
    // own record, however little it is.
    void smallMessagesAreNotHeldBack()
    {
        Listener echo, host, front;
        echoAll(echo);
        tunnelTo(front, host, host.serverPort(), echo);
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, front.serverPort());
        QVERIFY(client.waitForConnected(5000));
        for (int i = 0; i < 200; ++i) {
            const QByteArray request = QByteArray::number(i) + '\n';
            client.write(request);
            QByteArray reply;
            // The echo shares this thread: the wait must let it run.
            while (reply.size() < request.size()) {
                QSignalSpy ready(&client, &QTcpSocket::readyRead);
                QVERIFY(client.bytesAvailable() > 0 || ready.wait(5000));
                reply += client.readAll();
            }
            QCOMPARE(reply, request);
        }
    }

    // With end records the end is a record, and a connection is closed only once its peer has
    // had it: a hop that drops what it holds when a connection closes loses nothing. Either
    // end may be the one that ends; a target over TLS makes the host's relay copy it itself.
    void endRecordsBringTheLastBytesThroughAHopThatDropsThemAtAClose_data()
    {
        QTest::addColumn<bool>("toHost");
        QTest::addColumn<bool>("tls");
        for (const bool tls : {false, true}) {
            const char *to = tls ? ", target over TLS" : "";
            QTest::addRow("client to host%s", to) << true << tls;
            QTest::addRow("host to client%s", to) << false << tls;
        }
    }

    void endRecordsBringTheLastBytesThroughAHopThatDropsThemAtAClose()
    {
        QFETCH(bool, toHost);
        QFETCH(bool, tls);
        const QByteArray payload = randomBytes(16 << 20);
        Sink sink(0, true); // a slow reader: much stays in the hop
        Source source(payload);
        Listener front, host;
        DroppingHop hop(host);
        tunnelTo(front, host, hop.listener.serverPort(), toHost ? sink.listener : source.listener,
            tls, true);

        QTcpSocket client;
        QByteArray received;
        client.connectToHost(QHostAddress::LocalHost, front.serverPort());
        QVERIFY(client.waitForConnected(5000));
        if (toHost) {
            client.write(payload);
            client.disconnectFromHost();
            QTRY_VERIFY_WITH_TIMEOUT(
                sink.socket && sink.socket->state() == QAbstractSocket::UnconnectedState, 60000);
            received = sink.received + sink.socket->readAll();
        } else {
            readSlowly(&client, &received);
            QTRY_COMPARE_WITH_TIMEOUT(client.state(), QAbstractSocket::UnconnectedState, 60000);
            received += client.readAll();
        }
        QCOMPARE(received.size(), payload.size());
        QVERIFY(received == payload);
        // Each relay closes once the other has the end, not after the long wait for it.
        QTRY_VERIFY_WITH_TIMEOUT(!m_relay && !m_hostRelay, 20000);
    }

    // Both ends ending at once each send the end and each take the other's for its close.
    void bothEndsEndingAtOnceCloseWithoutWaiting()
    {
        Listener target;
        target.onConnection = [](QTcpSocket *s) {
            s->write("bye");
            s->disconnectFromHost();
        };
        Listener front, host;
        tunnelTo(front, host, host.serverPort(), target, false, true);
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, front.serverPort());
        QVERIFY(client.waitForConnected(5000));
        client.write("hello");
        client.disconnectFromHost();
        QTRY_VERIFY_WITH_TIMEOUT(!m_relay && !m_hostRelay, 20000);
    }

    // A stream that stops before its end record was cut: the target is reset, not ended, so
    // that it does not take a clean prefix for all. Without end records it is ended, as ever.
    void streamCutBeforeItsEndResetsTheTarget_data()
    {
        QTest::addColumn<bool>("endRecords");
        QTest::addColumn<int>("endedBy");
        QTest::newRow("end records") << true << ECONNRESET;
        QTest::newRow("an end that does not know them") << false << 0;
    }

    void streamCutBeforeItsEndResetsTheTarget()
    {
        QFETCH(bool, endRecords);
        QFETCH(int, endedBy);
        RawSink sink;
        Listener front, host;
        Cutter cutter(host, 3 * SecureRecord::kMaxRecordBytes + 100);
        tunnelTo(front, host, cutter.listener.serverPort(), sink, false, endRecords);
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, front.serverPort());
        QVERIFY(client.waitForConnected(5000));
        const QByteArray payload = randomBytes(8 * SecureRecord::kMaxRecordBytes);
        client.write(payload);
        QTRY_VERIFY_WITH_TIMEOUT(sink.endedBy >= 0, 20000);
        QCOMPARE(sink.endedBy, endedBy);
        QVERIFY(sink.received.size() < payload.size());
        QVERIFY(sink.received == payload.left(sink.received.size()));
        QCOMPARE(m_hostCut, endRecords ? 1 : 0);
    }

    void changedRecordClosesBothSidesAndHandsOnNothing_data()
    {
        QTest::addColumn<bool>("tls");
        QTest::newRow("target in the clear") << false;
        QTest::newRow("target over TLS") << true;
    }

    void changedRecordClosesBothSidesAndHandsOnNothing()
    {
        QFETCH(bool, tls);
        Sink sink;
        Listener host, front;
        Tamperer tamperer(host);
        tunnelTo(front, host, tamperer.listener.serverPort(), sink.listener, tls);
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, front.serverPort());
        QVERIFY(client.waitForConnected(5000));
        client.write("good record");
        QTRY_COMPARE(sink.received, QByteArray("good record"));
        QSignalSpy tampered(m_hostRelay, &Relay::tampered);
        QSignalSpy finished(m_hostRelay, &Relay::finished);
        // The second record's first ciphertext byte, behind its 4-byte header.
        tamperer.flipAt = tamperer.seen + SecureRecord::kHeaderBytes;
        client.write("secret that was changed");
        QTRY_COMPARE(tampered.count(), 1);
        QTRY_COMPARE(finished.count(), 1);
        QTRY_COMPARE(sink.socket->state(), QAbstractSocket::UnconnectedState);
        QTRY_COMPARE(client.state(), QAbstractSocket::UnconnectedState);
        QCOMPARE(sink.received, QByteArray("good record"));
    }

    // Deep inside a large transfer, where records go in chunks opened on helper threads: the
    // target gets a clean prefix of what was sent, nothing of the changed record or after it.
    void changedRecordInALargeTransferHandsOnOnlyWhatCameBefore()
    {
        Sink sink;
        Listener host, front;
        Tamperer tamperer(host);
        tamperer.flipAt = 5 * (1 << 20) + 12345;
        tunnelTo(front, host, tamperer.listener.serverPort(), sink.listener);
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, front.serverPort());
        QVERIFY(client.waitForConnected(5000));
        const QByteArray payload = randomBytes(16 << 20);
        client.write(payload);
        QTRY_COMPARE_WITH_TIMEOUT(m_hostTampered, 1, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(sink.socket->state(), QAbstractSocket::UnconnectedState, 30000);
        sink.received += sink.socket->readAll();
        QVERIFY(sink.received.size() < tamperer.flipAt);
        QVERIFY(sink.received == payload.left(sink.received.size()));
    }
};

QTEST_GUILESS_MAIN(TestRelay)
#include "tst_relay.moc"
