#include "relay.h"

#include "relay_thread.h"
#include "secure_channel.h"

#include <QSslSocket>
#include <QTimer>

namespace {
constexpr qint64 kCopyChunk = 64 * 1024;
// As the engine's: the peer closes once it has our end record, which may be far behind.
constexpr int kEndLingerMs = 120000;
} // namespace

void preferQtEventLoop()
{
    qputenv("QT_NO_GLIB", "1");
}

Relay::Relay(QTcpSocket *a, QTcpSocket *b, qint64 highWater, QObject *parent)
    : Relay(a, b, nullptr, highWater, parent)
{ }

Relay::Relay(QTcpSocket *a, QTcpSocket *b, std::unique_ptr<SecureChannel> secureB, qint64 highWater,
    QObject *parent)
    : QObject(parent)
    , m_socketA(a)
    , m_socketB(b)
    , m_secure(std::move(secureB))
    , m_highWater(highWater)
    , m_counters(std::make_shared<RelayEngine::Counters>())
{
    a->setParent(this);
    b->setParent(this);
    for (QTcpSocket *s : {a, b}) {
        // Small writes should not wait for Nagle; database round trips are latency-bound.
        s->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        // What the handshake wrote goes out before the connection is taken over.
        connect(s, &QTcpSocket::bytesWritten, this, &Relay::handOver);
        connect(s, &QTcpSocket::disconnected, this, &Relay::handOver);
    }
    QTimer::singleShot(0, this, &Relay::handOver);
}

Relay::~Relay()
{
    if (m_engine)
        RelayThread::retire(std::exchange(m_engine, nullptr));
}

void Relay::handOver()
{
    if (m_finished || m_handedOver)
        return;
    for (QTcpSocket *s : {m_socketA.data(), m_socketB.data()}) {
        if (s->state() == QAbstractSocket::ConnectedState && s->bytesToWrite() > 0
            && (s->flush(), s->bytesToWrite() > 0))
            return; // bytesWritten() comes back here
    }
    // flush() signals bytesWritten(), which may have handed them over already.
    if (m_finished || std::exchange(m_handedOver, true))
        return;
    // A TLS connection's bytes are not its descriptor's: those are copied here.
    if (qobject_cast<QSslSocket *>(m_socketA) || qobject_cast<QSslSocket *>(m_socketB))
        return copyHere();
    RawSocket::Handle handles[2];
    QByteArray early[2];
    int i = 0;
    for (QTcpSocket *s : {m_socketA.data(), m_socketB.data()}) {
        disconnect(s, nullptr, this, nullptr);
        early[i] = s->readAll();
        handles[i] = s->state() == QAbstractSocket::ConnectedState ? RawSocket::duplicate(*s)
                                                                   : RawSocket::kInvalid;
        // Its descriptor is closed; the connection lives on in the engine's own.
        s->abort();
        ++i;
    }
    m_engine = new RelayEngine(handles[0], handles[1], std::move(m_secure), m_highWater, m_counters,
        std::move(early[0]), std::move(early[1]));
    connect(m_engine, &RelayEngine::ended, this, [this](bool wasTampered, bool wasCut) {
        if (wasTampered)
            emit tampered();
        if (wasCut)
            emit cutShort();
        finish();
    });
    RelayThread::run(m_engine);
}

void Relay::copyHere()
{
    for (QTcpSocket *s : {m_socketA.data(), m_socketB.data()}) {
        disconnect(s, nullptr, this, nullptr);
        // What a peer has not taken stays in the kernel: the other side is read no further.
        s->setReadBufferSize(m_highWater);
        connect(s, &QTcpSocket::readyRead, this, &Relay::copy);
        connect(s, &QTcpSocket::bytesWritten, this, &Relay::copy);
        connect(s, &QTcpSocket::disconnected, this, &Relay::copy);
        connect(s, &QTcpSocket::errorOccurred, this, &Relay::copy);
    }
    QTimer::singleShot(0, this, &Relay::copy);
}

void Relay::copy()
{
    if (m_finished)
        return;
    QTcpSocket *a = m_socketA;
    QTcpSocket *b = m_socketB;
    const auto open = [](QTcpSocket *s) { return s->state() == QAbstractSocket::ConnectedState; };
    // a to b, sealed when there is a channel; once either end has ended, nothing more.
    while (open(b) && !m_endSent && !m_peerEnded && a->bytesAvailable() > 0
        && b->bytesToWrite() < m_highWater) {
        const QByteArray chunk = a->read(kCopyChunk);
        m_counters->aToB += chunk.size();
        b->write(m_secure ? m_secure->sealer.seal(chunk) : chunk);
    }
    // b to a, opened; a record that does not authenticate ends both.
    while ((open(a) || m_endSent) && !m_peerEnded && b->bytesAvailable() > 0
        && a->bytesToWrite() < m_highWater) {
        const QByteArray chunk = b->read(kCopyChunk);
        m_counters->bToA += chunk.size(); // as the engine counts: what came from each side
        QList<QByteArray> pieces;
        if (m_secure && !m_secure->opener.open(chunk, pieces)) {
            emit tampered();
            resetA();
            return finish();
        }
        if (!m_secure)
            pieces.append(chunk);
        if (m_secure && m_secure->opener.ended())
            m_peerEnded = true;
        if (m_endSent)
            continue; // a has ended: b's own end is all that still counts
        for (const QByteArray &p : std::as_const(pieces))
            a->write(p);
    }
    m_counters->held
        = a->bytesToWrite() + b->bytesToWrite() + a->bytesAvailable() + b->bytesAvailable();
    if (m_secure && m_secure->endRecords)
        return copyEnds(a, b);
    // A side that has closed, with nothing left to pass on, closes the other once what it
    // was sent is out; when both are closed, the relay is done.
    for (auto [from, to] : {std::pair {a, b}, std::pair {b, a}}) {
        if (!open(from) && from->bytesAvailable() == 0
            && to->state() == QAbstractSocket::ConnectedState)
            to->disconnectFromHost();
    }
    if (a->state() == QAbstractSocket::UnconnectedState
        && b->state() == QAbstractSocket::UnconnectedState)
        finish();
}

void Relay::copyEnds(QTcpSocket *a, QTcpSocket *b)
{
    const auto open = [](QTcpSocket *s) { return s->state() == QAbstractSocket::ConnectedState; };
    if (m_endSent && (m_peerEnded || !open(b)))
        return finish(); // both have ended, or the peer closed as it should
    if (m_peerEnded) {
        // Everything came: a gets the end once it has taken it, then b is closed, which is
        // what the peer waits for. What a still sends has nowhere to go.
        a->readAll();
        if (open(a))
            a->disconnectFromHost();
        if (!open(a) && open(b))
            b->disconnectFromHost();
    } else if (!open(a) && a->bytesAvailable() == 0 && !m_endSent) {
        if (!open(b))
            return finish();
        // The end goes as a record; b stays open, as a relay between the ends may drop what
        // it still holds for the peer when we close.
        m_endSent = true;
        b->write(m_secure->sealer.sealEnd());
        m_linger = new QTimer(this);
        m_linger->setSingleShot(true);
        connect(m_linger, &QTimer::timeout, this, &Relay::finish);
        m_linger->start(kEndLingerMs);
    } else if (!m_endSent && !open(b) && b->bytesAvailable() == 0) {
        resetA(); // b stopped without its end record: what came is not all there was
        emit cutShort();
        return finish();
    }
    if (a->state() == QAbstractSocket::UnconnectedState
        && b->state() == QAbstractSocket::UnconnectedState)
        finish();
}

void Relay::resetA()
{
    QTcpSocket *a = m_socketA;
    if (!a || a->state() != QAbstractSocket::ConnectedState)
        return;
    RawSocket::reset(*a);
}

void Relay::close()
{
    finish();
}

void Relay::finish()
{
    if (m_finished)
        return;
    m_finished = true;
    if (m_engine)
        RelayThread::retire(std::exchange(m_engine, nullptr));
    for (QTcpSocket *s : {m_socketA.data(), m_socketB.data()}) {
        if (s)
            s->abort();
    }
    emit finished();
    deleteLater();
}
