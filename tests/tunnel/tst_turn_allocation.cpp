// The TURN client against a scripted relay, for what a real one does not do on cue: a nonce gone
// stale, a stream's first bytes in the very read that carries the bind's success, an answer
// without our signature. The real relay (coturn) is in psql_through_relay.sh.
#include "turn/stun_message.h"
#include "turn/turn_allocation.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

namespace {
// Drives a real TurnAllocation over loopback TCP against a small relay that lives in the test's
// own thread, so the relay answers only while a test waits in the event loop. A test sets the
// relay's public switches before start(), waits for a signal or callback, then compares what the
// client reports with the codes the relay logged. Inside the relay, bytes are cut into whole STUN
// messages, and each one is checked for a signature before a reply is picked.
const QString kRealm = QStringLiteral("test.realm");
// Both addresses come from a range reserved for documentation. They travel only as values inside
// messages, so neither has to be reachable.
const Stun::Endpoint kRelayed {QHostAddress(QStringLiteral("192.0.2.50")), 40000};
const Stun::Endpoint kPeer {QHostAddress(QStringLiteral("192.0.2.60")), 41000};
const QByteArray kConnectionId = QByteArray::fromHex("01020304");

// Speaks TURN over TCP as the test scripts it.
class ScriptedRelay : public QObject
{
public:
    // The realm here must be the one sent with each error, because the client derives its own key
    // from that realm.
    QByteArray key = Stun::longTermKey(QStringLiteral("u"), kRealm, QStringLiteral("pw"));
    bool staleOnce = false; // the first signed request gets 438
    // Touches success replies only: errors go out unsigned either way.
    bool signAnswers = true;
    bool attemptAfterAllocate = false; // a peer connects to the relayed address at once
    QByteArray afterBind; // stream bytes sent in the same write as the bind's success
    QList<int> answered; // the codes or 0 (success) it answered with, in order

    ScriptedRelay()
    {
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            // One signal may stand for several waiting connections, so the queue is emptied each
            // time.
            while (QTcpSocket *s = m_server.nextPendingConnection()) {
                s->setParent(this);
                connect(s, &QTcpSocket::readyRead, this, [this, s] { read(s); });
            }
        });
        QVERIFY(m_server.listen(QHostAddress::LocalHost));
    }
    [[nodiscard]] RelayUrl url() const
    {
        RelayUrl url;
        url.host = QStringLiteral("127.0.0.1");
        url.port = m_server.serverPort();
        return url;
    }

private:
    void read(QTcpSocket *s)
    {
        for (;;) {
            // Peeking leaves the header in the socket, so a message that has only partly arrived
            // stays whole for the next readyRead. The loop then picks up further messages that
            // came in the same segment.
            const qsizetype size = Stun::messageSize(s->peek(Stun::kHeaderBytes));
            if (size <= 0 || s->bytesAvailable() < size)
                return;
            const QByteArray raw = s->read(size);
            const Stun::Decoded d = Stun::decode(raw);
            if (!d.message)
                return s->abort();
            answer(s, raw, d);
        }
    }

    // The raw bytes come along because the signature covers the message as it was encoded. Copying
    // the transaction id lets the client match the reply to its request.
    void answer(QTcpSocket *s, const QByteArray &raw, const Stun::Decoded &d)
    {
        const Stun::Message &m = *d.message;
        Stun::Message reply;
        reply.method = m.method;
        reply.transactionId = m.transactionId;
        const auto fail = [&](int code, const QByteArray &nonce) {
            reply.cls = Stun::Class::Error;
            // Two zero bytes, then the hundreds and the rest: 438 becomes 4 and 38, 401 becomes 4
            // and 1.
            reply.add(Stun::ErrorCode, QByteArray(2, '\0') + char(code / 100) + char(code % 100));
            reply.add(Stun::Realm, kRealm.toUtf8());
            reply.add(Stun::Nonce, nonce);
            answered << code;
            s->write(reply.encode());
        };
        // The client's opening request is unsigned, and this 401 hands it the realm and nonce it
        // needs to sign the next one.
        if (d.integrityAt < 0)
            return fail(401, "n1");
        if (!Stun::integrityMatches(raw, d, key))
            return fail(401, "n1");
        // Placed after both signature checks so that the unsigned opening request does not use up
        // the flag. The exchange clears it, so the retry succeeds: 401, 438, 0.
        if (std::exchange(staleOnce, false))
            return fail(438, "n2");
        reply.cls = Stun::Class::Success;
        switch (m.method) {
        case Stun::Allocate:
            reply.addAddress(Stun::XorRelayedAddress, kRelayed);
            reply.addU32(Stun::Lifetime, 600);
            break;
        case Stun::Connect:
            reply.add(Stun::ConnectionId, kConnectionId);
            break;
        case Stun::ConnectionBind:
            // The bind must name the id handed out by Connect or by the connection attempt. fail()
            // turns the class back to Error.
            if (m.value(Stun::ConnectionId) != kConnectionId)
                return fail(400, "n1");
            break;
        default:
            break;
        }
        answered << 0;
        QByteArray out = reply.encode(signAnswers ? key : QByteArray(), true);
        // Joined to the reply before a single write, so the client can find stream bytes right
        // behind the message.
        if (m.method == Stun::ConnectionBind)
            out += afterBind;
        s->write(out);
        // Follows the allocation's success on the same connection, so the client learns its
        // relayed address first.
        if (m.method == Stun::Allocate && attemptAfterAllocate) {
            Stun::Message attempt = Stun::Message::request(Stun::ConnectionAttempt);
            attempt.cls = Stun::Class::Indication;
            attempt.add(Stun::ConnectionId, kConnectionId);
            attempt.addAddress(Stun::XorPeerAddress, kPeer);
            s->write(attempt.encode());
        }
    }

    QTcpServer m_server;
};
} // namespace

class TestTurnAllocation : public QObject
{
    Q_OBJECT

private slots:
    // Whatever follows the bind's success in the same read is the stream's, both for a peer
    // that connects to us and for a connection we ask for.
    void boundStreamKeepsItsFirstBytes_data()
    {
        QTest::addColumn<bool>("peerConnects");
        QTest::newRow("a peer connects to the relayed address") << true;
        QTest::newRow("we connect to a peer") << false;
    }

    void boundStreamKeepsItsFirstBytes()
    {
        QFETCH(bool, peerConnects);
        ScriptedRelay relay;
        relay.afterBind = "first bytes of the stream";
        relay.attemptAfterAllocate = peerConnects;
        TurnAllocation allocation(relay.url(), {QStringLiteral("u"), QStringLiteral("pw")});
        QSignalSpy allocated(&allocation, &TurnAllocation::allocated);
        std::unique_ptr<QTcpSocket> stream;
        Stun::Endpoint from;
        connect(&allocation, &TurnAllocation::peerConnected, this,
            [&](QTcpSocket *s, const Stun::Endpoint &peer) {
                stream.reset(s);
                from = peer;
            });
        allocation.start();
        if (!peerConnects) {
            // Asked for before the relay has had a chance to answer, so the request has to wait
            // for the allocation.
            allocation.connectTo(kPeer, this, [&](QTcpSocket *s, const QString &why) {
                // A failure here leaves only the callback; the test itself then ends at the wait
                // below.
                QVERIFY2(s, qPrintable(why));
                stream.reset(s);
                from = kPeer;
            });
        }
        QVERIFY(QTest::qWaitFor([&] { return stream != nullptr; }, 10000));
        QCOMPARE(allocated.size(), 1);
        QCOMPARE(allocation.relayed(), kRelayed);
        QCOMPARE(from, kPeer);
        // Waits on the byte count, not on readyRead, which may have fired before the socket was
        // handed over.
        QVERIFY(QTest::qWaitFor(
            [&] { return stream->bytesAvailable() >= relay.afterBind.size(); }, 5000));
        QCOMPARE(stream->readAll(), relay.afterBind);
    }

    void credentialsAndAnswers_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("stale");
        QTest::addColumn<bool>("signs");
        QTest::addColumn<QString>("lost"); // empty: allocated
        QTest::addColumn<QList<int>>("answered");
        QTest::newRow("signed after the 401")
            << "pw" << false << true << QString() << QList<int> {401, 0};
        QTest::newRow("a stale nonce is renewed")
            << "pw" << true << true << QString() << QList<int> {401, 438, 0};
        // The first 401 asks for credentials, the second rejects them, and the client must then
        // give up.
        QTest::newRow("wrong password")
            << "nope" << false << true << "401" << QList<int> {401, 401};
        // The relay logs 0 because it accepted the request; it is the client that turns the answer
        // down.
        QTest::newRow("answer without our signature")
            << "pw" << false << false << "does not carry our credentials' signature"
            << QList<int> {401, 0};
    }

    void credentialsAndAnswers()
    {
        QFETCH(QString, password);
        QFETCH(bool, stale);
        QFETCH(bool, signs);
        QFETCH(QString, lost);
        QFETCH(QList<int>, answered);
        ScriptedRelay relay;
        relay.staleOnce = stale;
        relay.signAnswers = signs;
        TurnAllocation allocation(relay.url(), {QStringLiteral("u"), password});
        QSignalSpy allocatedSpy(&allocation, &TurnAllocation::allocated);
        QSignalSpy lostSpy(&allocation, &TurnAllocation::lost);
        allocation.start();
        // Waiting for either signal makes a wrong outcome fail at once instead of running into the
        // timeout.
        QVERIFY(
            QTest::qWaitFor([&] { return !allocatedSpy.isEmpty() || !lostSpy.isEmpty(); }, 10000));
        if (lost.isEmpty()) {
            QCOMPARE(lostSpy.size(), 0);
            QVERIFY(allocation.isAllocated());
        } else {
            QCOMPARE(allocatedSpy.size(), 0);
            const QString why = lostSpy.constFirst().constFirst().toString();
            QVERIFY2(why.contains(lost), qPrintable(why));
        }
        // Only the leading answers are compared, since later requests from the client may add
        // more.
        QCOMPARE(relay.answered.mid(0, answered.size()), answered);
    }

    // A connection asked for while the relay cannot allocate hears why, not nothing.
    void waitingConnectionsHearTheLoss()
    {
        ScriptedRelay relay;
        TurnAllocation allocation(relay.url(), {QStringLiteral("u"), QStringLiteral("nope")});
        bool told = false;
        QString reason;
        // Called before start(), so the callback is already waiting when the allocation fails. A
        // null socket means failure, with the reason beside it.
        allocation.connectTo(kPeer, this, [&](QTcpSocket *s, const QString &why) {
            QVERIFY(!s);
            told = true;
            reason = why;
        });
        allocation.start();
        QVERIFY(QTest::qWaitFor([&] { return told; }, 10000));
        QVERIFY2(reason.contains("401"), qPrintable(reason));
    }
};

// Sockets need an event loop but no display, which the GUI-less main provides.
QTEST_GUILESS_MAIN(TestTurnAllocation)
#include "tst_turn_allocation.moc"
