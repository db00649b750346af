#include "lane_striper.h"
#include "loopback_listener.h"
#include "loopback_pair.h"
#include "raw_sink.h"
#include "raw_socket.h"
#include "relay.h"
#include "secure_channel.h"

#include <QPointer>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QtEndian>

#include <cerrno>
#include <memory>
#include <vector>

namespace {
// A record as the striper sees it: a header announcing `length`, then that much "ciphertext"
// and a tag. The striper holds no keys, so any bytes will do.
QByteArray record(quint32 length)
{
    QByteArray r = randomBytes(SecureRecord::kHeaderBytes + length + SecureRecord::kTagBytes);
    qToBigEndian(length, r.data());
    return r;
}

// Records of 1 byte, a few hundred, and the most a record holds, mixed, then the end record;
// `ends` gets where each record ends in the stream.
QByteArray recordStream(int count, std::vector<qsizetype> *ends = nullptr)
{
    QByteArray stream;
    for (int i = 0; i <= count; ++i) {
        quint32 length = 0; // the last: the end record
        if (i < count) {
            const quint32 sizes[] = {1, 1 + QRandomGenerator::global()->bounded(600u),
                quint32(SecureRecord::kMaxRecordBytes)};
            length = sizes[QRandomGenerator::global()->bounded(3)];
        }
        stream += record(length);
        if (ends)
            ends->push_back(stream.size());
    }
    return stream;
}

LoopbackPair::Pair loopback(QObject *parent)
{
    QString error;
    const std::optional<LoopbackPair::Pair> pair = LoopbackPair::make(parent, &error);
    if (!pair)
        qFatal("loopback pair: %s", qPrintable(error));
    return *pair;
}

void collect(QTcpSocket *socket, QByteArray *into)
{
    QObject::connect(
        socket, &QTcpSocket::readyRead, socket, [socket, into] { *into += socket->readAll(); });
}

// Two stripers joined by K lanes. The test holds each pair's inner end; lane i's inner end is
// the near striper's, its outer end the far one's. Lane `late` joins when the test says.
struct Tunnel
{
    QObject holder; // what the stripers have not taken
    QTcpSocket *nearEnd = nullptr;
    QTcpSocket *farEnd = nullptr;
    QPointer<LaneStriper> nearStriper;
    QPointer<LaneStriper> farStriper;
    std::vector<LoopbackPair::Pair> lanes;
    QStringList failures;
    int finished = 0;

    explicit Tunnel(int k, int late = -1)
    {
        const LoopbackPair::Pair nearPair = loopback(&holder);
        const LoopbackPair::Pair farPair = loopback(&holder);
        nearEnd = nearPair.inner;
        farEnd = farPair.inner;
        for (int i = 0; i < k; ++i)
            lanes.push_back(loopback(&holder));
        nearStriper = new LaneStriper(nearPair.outer, k, lanes[0].inner);
        farStriper = new LaneStriper(farPair.outer, k, lanes[0].outer);
        for (LaneStriper *s : {nearStriper.data(), farStriper.data()}) {
            QObject::connect(
                s, &LaneStriper::failed, s, [this](const QString &why) { failures << why; });
            QObject::connect(s, &LaneStriper::finished, s, [this] { ++finished; });
        }
        for (int i = 1; i < k; ++i) {
            if (i != late)
                joinLane(i);
        }
    }
    ~Tunnel()
    {
        delete nearStriper;
        delete farStriper;
    }
    void joinLane(int i) const
    {
        QVERIFY(nearStriper->join(i, lanes[size_t(i)].inner));
        QVERIFY(farStriper->join(i, lanes[size_t(i)].outer));
    }
};

// A hop on one lane, as a relay between the ends is: it passes bytes on until cut(), which
// resets both of its connections.
struct CuttingHop
{
    Listener front;
    Listener back;
    QPointer<QTcpSocket> accepted[2];
    QTcpSocket *outer = nullptr; // the far striper's end of the lane
    CuttingHop()
    {
        back.onConnection = [this](QTcpSocket *s) { accepted[1] = s; };
        front.onConnection = [this](QTcpSocket *s) { accepted[0] = s; };
    }
    // The near end's socket, connected through the hop.
    QTcpSocket *connect()
    {
        auto *nearEnd = new QTcpSocket;
        nearEnd->connectToHost(QHostAddress::LocalHost, front.serverPort());
        outer = new QTcpSocket;
        outer->connectToHost(QHostAddress::LocalHost, back.serverPort());
        if (!nearEnd->waitForConnected(5000) || !outer->waitForConnected(5000)
            || !QTest::qWaitFor([this] { return accepted[0] && accepted[1]; }, 5000))
            qFatal("cutting hop: no connection");
        for (auto [from, to] :
            {std::pair {accepted[0], accepted[1]}, std::pair {accepted[1], accepted[0]}}) {
            QTcpSocket *f = from;
            QTcpSocket *t = to;
            QObject::connect(f, &QTcpSocket::readyRead, t, [f, t] { t->write(f->readAll()); });
        }
        return nearEnd;
    }
    void cut()
    {
        for (QTcpSocket *s : accepted) {
            if (s)
                RawSocket::reset(*s);
        }
    }
};

// What a striper sends on lane 0 once it spreads records over the lanes.
const QByteArray kMarker(SecureRecord::kHeaderBytes, char(0xff));

const QByteArray kClientKey(32, 'c');
const QByteArray kHostKey(32, 'h');
std::unique_ptr<SecureChannel> channel(const QByteArray &send, const QByteArray &receive)
{
    auto c = std::make_unique<SecureChannel>(send, receive);
    c->agreeOnEndRecords();
    return c;
}

// A Relay with a secure channel at each end of a Tunnel, as the tunnel's ends have them: the
// test holds each relay's plain side (`nearApp`, `farApp`).
struct SealedTunnel
{
    QObject holder;
    std::unique_ptr<Tunnel> tunnel;
    QTcpSocket *nearApp = nullptr;
    QTcpSocket *farApp = nullptr;
    QPointer<Relay> nearRelay;
    QPointer<Relay> farRelay;
    int nearCut = 0;
    int farCut = 0;
    int tampered = 0;

    explicit SealedTunnel(std::unique_ptr<Tunnel> t)
        : tunnel(std::move(t))
    {
        const LoopbackPair::Pair nearPlain = loopback(&holder);
        const LoopbackPair::Pair farPlain = loopback(&holder);
        nearApp = nearPlain.inner;
        farApp = farPlain.inner;
        nearRelay = new Relay(nearPlain.outer, std::exchange(tunnel->nearEnd, nullptr),
            channel(kClientKey, kHostKey));
        farRelay = new Relay(
            farPlain.outer, std::exchange(tunnel->farEnd, nullptr), channel(kHostKey, kClientKey));
        QObject::connect(nearRelay, &Relay::cutShort, nearRelay, [this] { ++nearCut; });
        QObject::connect(farRelay, &Relay::cutShort, farRelay, [this] { ++farCut; });
        for (Relay *r : {nearRelay.data(), farRelay.data()})
            QObject::connect(r, &Relay::tampered, r, [this] { ++tampered; });
    }
    ~SealedTunnel()
    {
        delete nearRelay;
        delete farRelay;
    }
};
} // namespace

class TestLaneStriper : public QObject
{
    Q_OBJECT

private slots:
    void loopbackPairCarriesBytesBothWays()
    {
        QObject owner;
        QString error;
        const std::optional<LoopbackPair::Pair> pair = LoopbackPair::make(&owner, &error);
        QVERIFY2(pair, qPrintable(error));
        QCOMPARE(pair->inner->parent(), &owner);
        QCOMPARE(pair->outer->parent(), &owner);
        // The inner end is the outer end's own connection, not a stranger's.
        QCOMPARE(pair->inner->peerPort(), pair->outer->localPort());
        QCOMPARE(pair->outer->peerPort(), pair->inner->localPort());
        QVERIFY(pair->inner->peerAddress().isLoopback());
        for (QTcpSocket *s : {pair->inner, pair->outer})
            QCOMPARE(s->socketOption(QAbstractSocket::LowDelayOption).toInt(), 1);
        const QByteArray there = randomBytes(300000);
        const QByteArray back = randomBytes(200000);
        QByteArray atOuter, atInner;
        collect(pair->outer, &atOuter);
        collect(pair->inner, &atInner);
        pair->inner->write(there);
        pair->outer->write(back);
        QTRY_COMPARE(atOuter.size(), there.size());
        QTRY_COMPARE(atInner.size(), back.size());
        QVERIFY(atOuter == there);
        QVERIFY(atInner == back);
    }

    void recordsPassInOrderBothWays_data()
    {
        QTest::addColumn<int>("lanes");
        QTest::addColumn<int>("late");
        for (const int k : {2, 3, 8, 16})
            QTest::addRow("%d lanes", k) << k << -1;
        QTest::newRow("3 lanes, lane 2 joins late") << 3 << 2;
        QTest::newRow("8 lanes, lane 1 joins late") << 8 << 1;
    }

    void recordsPassInOrderBothWays()
    {
        QFETCH(int, lanes);
        QFETCH(int, late);
        Tunnel tunnel(lanes, late);
        const QByteArray there = recordStream(200);
        const QByteArray back = recordStream(150);
        QByteArray atFar, atNear;
        collect(tunnel.farEnd, &atFar);
        collect(tunnel.nearEnd, &atNear);
        // Until every lane has joined, the records go on lane 0.
        const qsizetype half = late > 0 ? there.size() / 2 : there.size();
        const qsizetype firstCut = [&] {
            qsizetype at = 0;
            while (at < half)
                at += SecureRecord::kHeaderBytes + qFromBigEndian<quint32>(there.constData() + at)
                    + SecureRecord::kTagBytes;
            return at;
        }();
        tunnel.nearEnd->write(there.left(firstCut));
        tunnel.farEnd->write(back);
        if (late > 0) {
            QTRY_COMPARE_WITH_TIMEOUT(atFar.size(), firstCut, 30000);
            QTRY_COMPARE_WITH_TIMEOUT(atNear.size(), back.size(), 30000);
            QVERIFY(!tunnel.nearStriper->complete());
            tunnel.joinLane(late);
            tunnel.nearEnd->write(there.mid(firstCut));
        }
        QVERIFY(tunnel.nearStriper->complete() && tunnel.farStriper->complete());
        QTRY_COMPARE_WITH_TIMEOUT(atFar.size(), there.size(), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(atNear.size(), back.size(), 30000);
        QVERIFY(atFar == there);
        QVERIFY(atNear == back);
        QCOMPARE(tunnel.failures, QStringList());
    }

    // Lanes that have not all joined when the time is up leave the tunnel on lane 0: those that
    // did are ended, not reset, and the records go on.
    void lanesThatDoNotComeLeaveTheTunnelOnLaneZero()
    {
        Tunnel tunnel(3, 2);
        tunnel.nearStriper->setJoinTimeout(300);
        tunnel.farStriper->setJoinTimeout(300);
        QTRY_COMPARE(tunnel.lanes[1].outer->state(), QAbstractSocket::UnconnectedState);
        QTRY_COMPARE(tunnel.lanes[1].inner->state(), QAbstractSocket::UnconnectedState);
        // Given up: the missing lane is taken no more.
        QVERIFY(!tunnel.nearStriper->join(2, tunnel.lanes[2].inner));
        const QByteArray there = recordStream(100);
        const QByteArray back = recordStream(100);
        QByteArray atFar, atNear;
        collect(tunnel.farEnd, &atFar);
        collect(tunnel.nearEnd, &atNear);
        tunnel.nearEnd->write(there);
        tunnel.farEnd->write(back);
        QTRY_COMPARE_WITH_TIMEOUT(atFar.size(), there.size(), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(atNear.size(), back.size(), 30000);
        QVERIFY(atFar == there && atNear == back);
        QCOMPARE(tunnel.failures, QStringList());
    }

    // The end of the near pair becomes the end of every lane, then the end of the far pair,
    // after everything it sent, whether or not every lane had joined.
    void pairEndEndsTheLanesAndTheFarPair_data()
    {
        QTest::addColumn<int>("lanes");
        QTest::addColumn<int>("late");
        QTest::newRow("2 lanes") << 2 << -1;
        QTest::newRow("3 lanes, lane 1 not joined") << 3 << 1;
    }

    void pairEndEndsTheLanesAndTheFarPair()
    {
        QFETCH(int, lanes);
        QFETCH(int, late);
        Tunnel tunnel(lanes, late);
        const QByteArray there = recordStream(20);
        QByteArray atFar;
        collect(tunnel.farEnd, &atFar);
        tunnel.nearEnd->write(there);
        tunnel.nearEnd->disconnectFromHost();
        QTRY_COMPARE_WITH_TIMEOUT(tunnel.farEnd->state(), QAbstractSocket::UnconnectedState, 20000);
        atFar += tunnel.farEnd->readAll();
        QVERIFY(atFar == there);
        QTRY_COMPARE(tunnel.finished, 2);
        QCOMPARE(tunnel.failures, QStringList());
        QVERIFY(!tunnel.nearStriper && !tunnel.farStriper);
    }

    // A bad header from the tunnel's own end resets every lane: the far striper, which sees the
    // lanes end, ends its pair.
    void badHeaderFromThePairFailsAndEndsTheFarSide()
    {
        Tunnel tunnel(3);
        QByteArray atFar;
        collect(tunnel.farEnd, &atFar);
        const QByteArray good = record(10);
        tunnel.nearEnd->write(good);
        QTRY_COMPARE(atFar, good);
        QByteArray bad = record(100);
        qToBigEndian(quint32(SecureRecord::kMaxRecordBytes + 1), bad.data());
        tunnel.nearEnd->write(bad);
        QTRY_COMPARE(tunnel.failures.size(), 1);
        QVERIFY2(tunnel.failures[0].contains(QLatin1String("bad record header")),
            qPrintable(tunnel.failures[0]));
        QTRY_COMPARE(tunnel.nearEnd->state(), QAbstractSocket::UnconnectedState);
        QTRY_COMPARE(tunnel.farEnd->state(), QAbstractSocket::UnconnectedState);
        QTRY_COMPARE(tunnel.finished, 2);
        QCOMPARE(tunnel.failures.size(), 1); // the far side saw an end, not a fault
        QCOMPARE(atFar + tunnel.farEnd->readAll(), good);
    }

    // A fault resets the pair and every lane that joined, rather than ending them.
    void faultResetsEverySocket_data()
    {
        QTest::addColumn<QByteArray>("onLane0");
        QTest::addColumn<bool>("lane1Joins");
        QTest::addColumn<QString>("why");
        QByteArray bad(SecureRecord::kHeaderBytes, Qt::Uninitialized);
        qToBigEndian(quint32(0x7fffffff), bad.data());
        QTest::newRow("bad header on a lane") << bad << true << QStringLiteral("lane 0");
        // After the marker the far end holds every lane; one that never comes here is a fault.
        QTest::newRow("a lane that does not join after the far end spread")
            << kMarker << false << QStringLiteral("did not join");
    }

    void faultResetsEverySocket()
    {
        QFETCH(QByteArray, onLane0);
        QFETCH(bool, lane1Joins);
        QFETCH(QString, why);
        RawSink pairSink, lane1Sink;
        auto *pair = new QTcpSocket;
        pair->connectToHost(QHostAddress::LocalHost, pairSink.serverPort());
        auto *lane1 = new QTcpSocket;
        lane1->connectToHost(QHostAddress::LocalHost, lane1Sink.serverPort());
        QVERIFY(pair->waitForConnected(5000) && lane1->waitForConnected(5000));
        QObject holder;
        lane1->setParent(&holder);
        const LoopbackPair::Pair lane0 = loopback(&holder);
        QTcpSocket *lane0Far = lane0.inner;
        auto *striper = new LaneStriper(pair, 2, lane0.outer);
        striper->setJoinTimeout(300);
        QSignalSpy failed(striper, &LaneStriper::failed);
        QSignalSpy finished(striper, &LaneStriper::finished);
        if (lane1Joins)
            QVERIFY(striper->join(1, lane1));
        lane0Far->write(onLane0);
        QTRY_COMPARE(failed.count(), 1);
        QVERIFY2(failed[0][0].toString().contains(why), qPrintable(failed[0][0].toString()));
        QCOMPARE(finished.count(), 1);
        QTRY_COMPARE(pairSink.endedBy, ECONNRESET);
        if (lane1Joins)
            QTRY_COMPARE(lane1Sink.endedBy, ECONNRESET);
        QTRY_COMPARE(lane0Far->state(), QAbstractSocket::UnconnectedState);
    }

    // A reader that takes nothing pushes back on the writer rather than filling the striper:
    // the lanes' far ends towards the pair, the pair's inner end towards the lanes.
    void aStalledReaderPushesBackOnTheWriter_data()
    {
        QTest::addColumn<bool>("towardsLanes");
        QTest::newRow("pair to lanes") << true;
        QTest::newRow("lanes to pair") << false;
    }

    void aStalledReaderPushesBackOnTheWriter()
    {
        QFETCH(bool, towardsLanes);
        constexpr int kLanes = 2;
        QObject holder;
        const LoopbackPair::Pair pair = loopback(&holder);
        std::vector<LoopbackPair::Pair> lanes {loopback(&holder), loopback(&holder)};
        // Small kernel buffers all the way, so that what leaves the writer is what the striper
        // holds, give or take a little.
        constexpr int kKernelBuffer = 64 * 1024;
        for (const LoopbackPair::Pair &p : {pair, lanes[0], lanes[1]}) {
            for (QTcpSocket *s : {p.inner, p.outer}) {
                s->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, kKernelBuffer);
                s->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, kKernelBuffer);
            }
        }
        auto *striper = new LaneStriper(pair.outer, kLanes, lanes[0].outer);
        QVERIFY(striper->join(1, lanes[1].outer));
        QSignalSpy failed(striper, &LaneStriper::failed);
        const QByteArray stream = recordStream(1200);
        std::vector<QTcpSocket *> writers;
        std::vector<QTcpSocket *> readers;
        if (towardsLanes) {
            pair.inner->write(stream);
            writers = {pair.inner};
            readers = {lanes[0].inner, lanes[1].inner};
        } else {
            // The marker, then record n on lane n mod K, as a far striper sends them.
            lanes[0].inner->write(kMarker);
            qsizetype at = 0;
            for (int n = 0; at < stream.size(); ++n) {
                const qsizetype size = SecureRecord::kHeaderBytes
                    + qFromBigEndian<quint32>(stream.constData() + at) + SecureRecord::kTagBytes;
                lanes[size_t(n % kLanes)].inner->write(stream.constData() + at, size);
                at += size;
            }
            writers = {lanes[0].inner, lanes[1].inner};
            readers = {pair.inner};
        }
        for (QTcpSocket *r : readers)
            r->setReadBufferSize(4096);
        const auto unsent = [&writers] {
            qint64 sum = 0;
            for (QTcpSocket *w : writers)
                sum += w->bytesToWrite();
            return sum;
        };
        // Once the writers stop moving, what left them is within the striper's bound: its high
        // water, the records it reads ahead, and the kernel's buffers (which Linux doubles).
        const qint64 bound = LaneStriper::kHighWater + 6 * 256 * 1024 + 6 * 4 * kKernelBuffer;
        qint64 before = -1;
        for (int i = 0; i < 100 && unsent() != before; ++i) {
            before = unsent();
            QTest::qWait(300);
        }
        QVERIFY2(stream.size() - unsent() <= bound,
            qPrintable(QStringLiteral("%1 left the writers").arg(stream.size() - unsent())));
        // And it all comes once the reader reads.
        QByteArray received;
        for (QTcpSocket *r : readers) {
            r->setReadBufferSize(0);
            collect(r, &received);
            received += r->readAll();
        }
        // Towards the lanes, the marker goes first.
        const qsizetype expected = stream.size() + (towardsLanes ? kMarker.size() : 0);
        QTRY_COMPARE_WITH_TIMEOUT(received.size(), expected, 30000);
        if (!towardsLanes)
            QVERIFY(received == stream);
        QCOMPARE(failed.count(), 0);
        delete striper;
    }

    void aLaneCountOutOfRangeFails_data()
    {
        QTest::addColumn<int>("lanes");
        QTest::newRow("1") << 1;
        QTest::newRow("one past the most") << LaneStriper::kMaxLanes + 1;
    }

    void aLaneCountOutOfRangeFails()
    {
        QFETCH(int, lanes);
        QObject holder;
        const LoopbackPair::Pair pair = loopback(&holder);
        const LoopbackPair::Pair lane0 = loopback(&holder);
        QPointer<LaneStriper> striper = new LaneStriper(pair.outer, lanes, lane0.outer);
        QSignalSpy failed(striper, &LaneStriper::failed);
        QSignalSpy finished(striper, &LaneStriper::finished);
        QTRY_COMPARE(failed.count(), 1);
        QCOMPARE(finished.count(), 1);
        QTRY_COMPARE(pair.inner->state(), QAbstractSocket::UnconnectedState);
        QTRY_VERIFY(!striper);
    }

    void joinRefusesWhatItCannotTake_data()
    {
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("before"); // what happens first
        QTest::newRow("lane 0") << 0 << QString();
        QTest::newRow("below 0") << -1 << QString();
        QTest::newRow("past the last") << 3 << QString();
        QTest::newRow("taken") << 1 << QStringLiteral("join");
        QTest::newRow("after close") << 2 << QStringLiteral("close");
    }

    void joinRefusesWhatItCannotTake()
    {
        QFETCH(int, index);
        QFETCH(QString, before);
        QObject holder;
        const LoopbackPair::Pair pair = loopback(&holder);
        std::vector<LoopbackPair::Pair> lanes {
            loopback(&holder), loopback(&holder), loopback(&holder)};
        QPointer<LaneStriper> striper = new LaneStriper(pair.outer, 3, lanes[0].outer);
        QSignalSpy finished(striper, &LaneStriper::finished);
        if (before == QLatin1String("join"))
            QVERIFY(striper->join(1, lanes[1].outer));
        if (before == QLatin1String("close"))
            striper->close();
        QObject owner;
        lanes[2].outer->setParent(&owner);
        QVERIFY(!striper->join(index, lanes[2].outer));
        QCOMPARE(lanes[2].outer->parent(), &owner); // still the caller's
        QCOMPARE(lanes[2].outer->state(), QAbstractSocket::ConnectedState);
        if (before == QLatin1String("close")) {
            QCOMPARE(finished.count(), 1);
            QTRY_VERIFY(!striper);
        }
        delete striper;
    }

    // Bytes at one end's application arrive at the other's, both ways, through sealing relays
    // and the lanes; closing one application's side ends the other's cleanly.
    void sealedRelaysCarryBytesAndEndCleanly_data()
    {
        QTest::addColumn<int>("lanes");
        QTest::newRow("2 lanes") << 2;
        QTest::newRow("8 lanes") << 8;
    }

    void sealedRelaysCarryBytesAndEndCleanly()
    {
        QFETCH(int, lanes);
        SealedTunnel t(std::make_unique<Tunnel>(lanes));
        const QByteArray there = randomBytes(6 << 20);
        const QByteArray back = randomBytes(3 << 20);
        QByteArray atFar, atNear;
        collect(t.farApp, &atFar);
        collect(t.nearApp, &atNear);
        t.nearApp->write(there);
        t.farApp->write(back);
        QTRY_COMPARE_WITH_TIMEOUT(atFar.size(), there.size(), 60000);
        QTRY_COMPARE_WITH_TIMEOUT(atNear.size(), back.size(), 60000);
        QVERIFY(atFar == there);
        QVERIFY(atNear == back);

        t.nearApp->disconnectFromHost();
        QTRY_COMPARE_WITH_TIMEOUT(t.farApp->state(), QAbstractSocket::UnconnectedState, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(!t.nearRelay && !t.farRelay, 20000);
        QTRY_COMPARE(t.tunnel->finished, 2);
        QCOMPARE(t.nearCut + t.farCut + t.tampered, 0);
        QCOMPARE(t.tunnel->failures, QStringList());
    }

    // A lane cut in the middle of a transfer: the far relay learns that the stream was cut
    // short, and its application got only a clean prefix.
    void laneCutMidStreamCutsTheFarRelayShort()
    {
        auto tunnel = std::make_unique<Tunnel>(3, 1);
        CuttingHop hop;
        QTcpSocket *nearLane = hop.connect();
        QVERIFY(tunnel->nearStriper->join(1, nearLane));
        QVERIFY(tunnel->farStriper->join(1, hop.outer));
        SealedTunnel t(std::move(tunnel));
        const QByteArray there = randomBytes(16 << 20);
        QByteArray atFar;
        collect(t.farApp, &atFar);
        t.nearApp->write(there);
        QTRY_VERIFY_WITH_TIMEOUT(atFar.size() > (1 << 20), 20000);
        hop.cut();
        QTRY_COMPARE_WITH_TIMEOUT(t.farCut, 1, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(t.farApp->state(), QAbstractSocket::UnconnectedState, 20000);
        atFar += t.farApp->readAll();
        QVERIFY(atFar.size() < there.size());
        QVERIFY(atFar == there.left(atFar.size()));
        QTRY_COMPARE_WITH_TIMEOUT(t.tunnel->finished, 2, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(!t.nearRelay && !t.farRelay, 20000);
        QCOMPARE(t.tampered, 0);
    }
};

QTEST_GUILESS_MAIN(TestLaneStriper)
#include "tst_lane_striper.moc"
