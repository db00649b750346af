#include "relay.h"

#include "secure_channel.h"

#include <QTimer>

namespace {
constexpr qint64 kChunk = 256 * 1024;
}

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
    , m_a(a)
    , m_b(b)
    , m_secure(std::move(secureB))
    , m_highWater(highWater)
{
    a->setParent(this);
    b->setParent(this);
    // Small writes should not wait for Nagle; database round trips are latency-bound.
    for (QTcpSocket *s : {a, b}) {
        s->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        // Without a bound Qt drains the kernel into its own buffer and TCP never pushes back.
        // Each read fills one block that is handed on whole; blocks much larger than this go
        // back to the system after every use and page-fault on every refill.
        s->setReadBufferSize(std::min(highWater, kChunk));
        connect(s, &QTcpSocket::readyRead, this, &Relay::pumpAll);
        connect(s, &QTcpSocket::bytesWritten, this, &Relay::pumpAll);
        connect(s, &QTcpSocket::disconnected, this, [this, s] { sideClosed(s); });
        connect(s, &QTcpSocket::errorOccurred, this, [this, s] { sideClosed(s); });
    }
    // Data that arrived before the relay existed is already buffered: move it on the next turn.
    QTimer::singleShot(0, this, &Relay::pumpAll);
}

Relay::~Relay() = default; // here, where SecureChannel is complete

void Relay::pump(QTcpSocket *from, QTcpSocket *to, qint64 &counter)
{
    for (;;) {
        qint64 moved = 0;
        while (from->bytesAvailable() > 0 && to->bytesToWrite() < m_highWater
            && to->state() == QAbstractSocket::ConnectedState) {
            const QByteArray chunk
                = from->read(std::min(from->bytesAvailable(), m_highWater - to->bytesToWrite()));
            if (chunk.isEmpty())
                break;
            moved += chunk.size();
            if (!m_secure) {
                to->write(chunk);
            } else if (to == m_b) {
                to->write(m_secure->sealer.seal(chunk));
            } else {
                // Each piece is handed on whole, so nothing is copied twice.
                QList<QByteArray> plain;
                if (!m_secure->opener.open(chunk, plain)) {
                    emit tampered();
                    finish();
                    return;
                }
                for (const QByteArray &piece : plain)
                    to->write(piece);
            }
        }
        if (moved == 0)
            return;
        counter += moved;
        // Qt would send on the next turn of the event loop; a request/reply protocol waits on
        // every hop, so send now. What the kernel does not take yet stays buffered, within bound.
        to->flush();
    }
}

void Relay::pumpAll()
{
    if (m_finished || !m_a || !m_b)
        return;
    // flush() signals bytesWritten from inside a pump; the loop below picks that up instead.
    if (m_pumping) {
        m_pumpAgain = true;
        return;
    }
    m_pumping = true;
    do {
        m_pumpAgain = false;
        if (m_closedSide) {
            drain();
        } else {
            pump(m_a, m_b, m_aToB);
            pump(m_b, m_a, m_bToA);
        }
    } while (m_pumpAgain && !m_finished);
    m_pumping = false;
}

void Relay::sideClosed(QTcpSocket *side)
{
    if (m_finished)
        return;
    if (m_closedSide) {
        // The other side went too: nothing more can be delivered.
        if (side != m_closedSide)
            finish();
        return;
    }
    m_closedSide = side;
    pumpAll();
}

void Relay::drain()
{
    // Deliver what the closed side sent before it went, then close the other side too.
    if (m_closing)
        return; // the other side is writing out its last bytes; its disconnected() finishes
    QTcpSocket *side = m_closedSide;
    QTcpSocket *other = side == m_a ? m_b.data() : m_a.data();
    if (!other || other->state() != QAbstractSocket::ConnectedState) {
        finish();
        return;
    }
    pump(side, other, side == m_a ? m_aToB : m_bToA);
    if (side->bytesAvailable() > 0 || m_finished)
        return; // more once the other side has written some
    m_closing = true;
    other->disconnectFromHost(); // waits until its buffer is written
    if (other->state() == QAbstractSocket::UnconnectedState)
        finish();
}

void Relay::close()
{
    if (m_finished)
        return;
    finish();
}

void Relay::finish()
{
    if (m_finished)
        return;
    m_finished = true;
    for (QTcpSocket *s : {m_a.data(), m_b.data()}) {
        if (s && s->state() != QAbstractSocket::UnconnectedState)
            s->abort();
    }
    emit finished();
    deleteLater();
}
