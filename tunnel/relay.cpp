#include "relay.h"

#include <QTimer>

namespace {
constexpr qint64 kChunk = 64 * 1024;
}

Relay::Relay(QTcpSocket *a, QTcpSocket *b, qint64 highWater, QObject *parent)
    : QObject(parent)
    , m_a(a)
    , m_b(b)
    , m_highWater(highWater)
{
    a->setParent(this);
    b->setParent(this);
    // Small writes should not wait for Nagle; database round trips are latency-bound.
    for (QTcpSocket *s : {a, b}) {
        s->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        // Without a bound Qt drains the kernel into its own buffer and TCP never pushes back.
        s->setReadBufferSize(highWater);
        connect(s, &QTcpSocket::readyRead, this, &Relay::pumpAll);
        connect(s, &QTcpSocket::bytesWritten, this, &Relay::pumpAll);
        connect(s, &QTcpSocket::disconnected, this, [this, s] { sideClosed(s); });
        connect(s, &QTcpSocket::errorOccurred, this, [this, s] { sideClosed(s); });
    }
    // Data that arrived before the relay existed is already buffered: move it on the next turn.
    QTimer::singleShot(0, this, &Relay::pumpAll);
}

Relay::~Relay() = default;

void Relay::pump(QTcpSocket *from, QTcpSocket *to, qint64 &counter)
{
    while (from->bytesAvailable() > 0 && to->bytesToWrite() < m_highWater) {
        const QByteArray chunk = from->read(std::min(kChunk, m_highWater - to->bytesToWrite()));
        if (chunk.isEmpty())
            break;
        to->write(chunk);
        counter += chunk.size();
    }
}

void Relay::pumpAll()
{
    if (m_finished || !m_a || !m_b)
        return;
    if (m_closedSide) {
        drain();
        return;
    }
    pump(m_a, m_b, m_aToB);
    pump(m_b, m_a, m_bToA);
}

void Relay::sideClosed(QTcpSocket *side)
{
    if (m_finished || m_closedSide)
        return;
    m_closedSide = side;
    drain();
}

void Relay::drain()
{
    // Deliver what the closed side sent before it went, then close the other side too.
    QTcpSocket *side = m_closedSide;
    QTcpSocket *other = side == m_a ? m_b.data() : m_a.data();
    if (!other || other->state() != QAbstractSocket::ConnectedState) {
        finish();
        return;
    }
    pump(side, other, side == m_a ? m_aToB : m_bToA);
    if (side->bytesAvailable() > 0)
        return; // more once the other side has written some
    connect(other, &QTcpSocket::disconnected, this, &Relay::finish, Qt::UniqueConnection);
    other->disconnectFromHost();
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
