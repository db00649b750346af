#include "lane_striper.h"

#include "raw_socket.h"
#include "secure_channel.h"

#include <QtEndian>

#include <algorithm>
#include <cstring>

namespace {
// Room for a few whole records: past it the kernel pushes back on the sender.
constexpr qint64 kReadBuffer = 256 * 1024;
// As the relay's: a peer that takes what we still send for longer than this is gone.
constexpr int kCloseLingerMs = 120000;

// In place of a record header on lane 0: the records after it are spread over the lanes. No
// record is that long.
constexpr quint32 kSpreadMarker = 0xffffffff;
const QByteArray kMarkerBytes(SecureRecord::kHeaderBytes, char(kSpreadMarker & 0xff));

bool markerAhead(const QByteArray &marker, const char *data, qsizetype size)
{
    return size >= SecureRecord::kHeaderBytes
        && std::memcmp(data, marker.constData(), SecureRecord::kHeaderBytes) == 0;
}

bool open(const QTcpSocket *socket)
{
    return socket && socket->state() == QAbstractSocket::ConnectedState;
}
} // namespace

void LaneStriper::Input::take(qsizetype n)
{
    at += n;
    if (at == bytes.size()) {
        bytes.clear();
        at = 0;
    } else if (at >= kReadBuffer) {
        bytes.remove(0, at);
        at = 0;
    }
}

void LaneStriper::fill(QTcpSocket *socket, Input &in)
{
    if (socket && socket->isOpen() && in.size() < kReadBuffer && socket->bytesAvailable() > 0)
        in.bytes.append(socket->readAll());
}

qint64 LaneStriper::frontRecord(const Input &in)
{
    if (in.size() < SecureRecord::kHeaderBytes)
        return 0;
    const quint32 length = qFromBigEndian<quint32>(in.data());
    if (length > SecureRecord::kMaxRecordBytes)
        return -1;
    const qint64 size = SecureRecord::kHeaderBytes + qint64(length) + SecureRecord::kTagBytes;
    return in.size() >= size ? size : 0;
}

bool LaneStriper::drained(const QTcpSocket *socket, const Input &in)
{
    return !open(socket) && (!socket || !socket->isOpen() || socket->bytesAvailable() == 0)
        && frontRecord(in) == 0;
}

LaneStriper::LaneStriper(QTcpSocket *pair, int lanes, QTcpSocket *first, QObject *parent)
    : QObject(parent)
    , m_pair(pair)
    , m_lanes(size_t(std::clamp(lanes, 2, kMaxLanes)))
{
    m_age.start();
    pair->setParent(this);
    first->setParent(this);
    m_lanes[0].socket = first;
    watch(pair, -1);
    watch(first, 0);
    m_joinTimer.setSingleShot(true);
    connect(&m_joinTimer, &QTimer::timeout, this, [this] {
        if (complete())
            return;
        const auto missing = std::count_if(
            m_lanes.begin(), m_lanes.end(), [](const Lane &l) { return !l.socket; });
        // The far end spreads already: it holds every lane, and ours do not come.
        if (m_receiveSpread)
            return fail(QStringLiteral("lanes: %1 of %2 did not join within %3 ms")
                            .arg(missing)
                            .arg(m_lanes.size())
                            .arg(m_joinTimeoutMs));
        giveUpLanes();
    });
    m_joinTimer.start(m_joinTimeoutMs);
    m_lingerTimer.setSingleShot(true);
    connect(&m_lingerTimer, &QTimer::timeout, this,
        [this] { fail(QStringLiteral("lanes: the far end did not take the last records")); });
    if (lanes != int(m_lanes.size()))
        QMetaObject::invokeMethod(
            this,
            [this, lanes] { fail(QStringLiteral("lanes: %1 is not a lane count").arg(lanes)); },
            Qt::QueuedConnection);
    else
        QMetaObject::invokeMethod(this, &LaneStriper::pump, Qt::QueuedConnection);
}

bool LaneStriper::takes(int index) const
{
    return waitsForLanes() && index >= 1 && index < lanes() && !m_lanes[size_t(index)].socket;
}

bool LaneStriper::join(int index, QTcpSocket *lane)
{
    if (!lane || !takes(index))
        return false;
    Lane &l = m_lanes[size_t(index)];
    lane->setParent(this);
    l.socket = lane;
    watch(lane, index);
    if (complete()) {
        m_joinTimer.stop();
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (!m_ended && !m_single)
                    emit allJoined();
            },
            Qt::QueuedConnection);
    }
    // The caller hears of what follows from the event loop, not from inside this call.
    QMetaObject::invokeMethod(this, &LaneStriper::pump, Qt::QueuedConnection);
    return true;
}

void LaneStriper::giveUpLanes()
{
    if (m_ended || m_single || spread())
        return;
    m_single = true;
    m_joinTimer.stop();
    for (size_t i = 1; i < m_lanes.size(); ++i) {
        if (open(m_lanes[i].socket))
            m_lanes[i].socket->disconnectFromHost();
    }
}

void LaneStriper::setJoinTimeout(int ms)
{
    m_joinTimeoutMs = ms;
    if (!m_ended && !complete())
        m_joinTimer.start(int(std::max<qint64>(0, ms - m_age.elapsed())));
}

bool LaneStriper::complete() const
{
    return std::all_of(m_lanes.begin(), m_lanes.end(), [](const Lane &l) { return l.socket; });
}

void LaneStriper::close()
{
    if (m_ended)
        return;
    resetAll();
    finish();
}

void LaneStriper::watch(QTcpSocket *socket, int lane)
{
    socket->setReadBufferSize(kReadBuffer);
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    connect(socket, &QTcpSocket::readyRead, this, &LaneStriper::pump);
    connect(socket, &QTcpSocket::bytesWritten, this, &LaneStriper::pump);
    connect(socket, &QTcpSocket::disconnected, this, &LaneStriper::pump);
    connect(socket, &QTcpSocket::errorOccurred, this,
        [this, socket, lane](QAbstractSocket::SocketError error) {
            // Qt reports a peer's end and its reset alike; either is an end of that stream.
            if (error == QAbstractSocket::RemoteHostClosedError)
                return pump();
            // A further lane that carries nothing yet: the tunnel stays where it is.
            if (lane > 0 && !spread()) {
                giveUpLanes();
                return pump();
            }
            fail(lane < 0 ? QStringLiteral("lanes: the tunnel's own end broke: %1")
                                .arg(socket->errorString())
                          : QStringLiteral("lanes: lane %1 broke: %2")
                                .arg(lane)
                                .arg(socket->errorString()));
        });
}

void LaneStriper::pump()
{
    if (m_ended)
        return;
    // Writes and closes may signal from inside a step: that step goes round once more instead.
    if (m_pumping) {
        m_again = true;
        return;
    }
    m_pumping = true;
    do {
        m_again = false;
        step();
    } while (m_again && !m_ended);
    m_pumping = false;
}

void LaneStriper::step()
{
    if (!m_closing) {
        for (size_t i = 0; i < m_lanes.size(); ++i) {
            Lane &lane = m_lanes[i];
            fill(lane.socket, lane.in);
            const bool marker = i == 0 && !m_receiveSpread
                && markerAhead(kMarkerBytes, lane.in.data(), lane.in.size());
            if (frontRecord(lane.in) < 0 && !marker)
                return fail(QStringLiteral("lanes: a bad record header on lane %1").arg(i));
        }
        // A further lane the far end closed before anything was spread: it gave up on them.
        if (!spread() && !m_single) {
            for (size_t i = 1; i < m_lanes.size(); ++i) {
                if (m_lanes[i].socket && !open(m_lanes[i].socket))
                    giveUpLanes();
            }
        }
        fill(m_pair, m_pairIn);
        if (frontRecord(m_pairIn) < 0)
            return fail(QStringLiteral("lanes: a bad record header from the tunnel's own end"));
        if (!lanesToPair() || !pairToLanes())
            return;
        endAfterPair();
    }
    if (m_closing && allClosed())
        finish();
}

bool LaneStriper::lanesToPair()
{
    // What the relay has not taken yet bounds what is taken from the lanes.
    while (open(m_pair) && m_pair->bytesToWrite() <= kHighWater) {
        Lane &lane = m_lanes[m_receiveSpread ? m_toPair % m_lanes.size() : 0];
        if (!lane.socket)
            return true; // its records wait in the kernel until it joins
        fill(lane.socket, lane.in);
        if (!m_receiveSpread && markerAhead(kMarkerBytes, lane.in.data(), lane.in.size())) {
            if (m_single) {
                fail(QStringLiteral("lanes: the far end spreads over lanes given up here"));
                return false;
            }
            lane.in.take(SecureRecord::kHeaderBytes);
            m_receiveSpread = true;
            m_toPair = 0;
            // Ours may still be on their way; the far end has all of them.
            if (!complete())
                m_joinTimer.start(m_joinTimeoutMs);
            continue;
        }
        const qint64 size = frontRecord(lane.in);
        if (size < 0) {
            fail(QStringLiteral("lanes: a bad record header"));
            return false;
        }
        if (size == 0) {
            if (!drained(lane.socket, lane.in))
                return true;
            // The record that comes next can come no more.
            endBroken();
            return false;
        }
        m_pair->write(lane.in.data(), size);
        lane.in.take(size);
        ++m_toPair;
    }
    return true;
}

bool LaneStriper::pairToLanes()
{
    while (!lanesFull()) {
        fill(m_pair, m_pairIn);
        const qint64 size = frontRecord(m_pairIn);
        if (size < 0) {
            fail(QStringLiteral("lanes: a bad record header from the tunnel's own end"));
            return false;
        }
        if (size == 0)
            return true;
        if (!m_sendSpread && !m_single && complete()) {
            m_lanes[0].socket->write(kMarkerBytes);
            m_sendSpread = true;
            m_toLanes = 0;
        }
        QTcpSocket *lane = m_lanes[m_sendSpread ? m_toLanes % m_lanes.size() : 0].socket;
        if (!open(lane)) {
            endBroken(); // the far end can never have this record
            return false;
        }
        lane->write(m_pairIn.data(), size);
        m_pairIn.take(size);
        ++m_toLanes;
    }
    return true;
}

bool LaneStriper::lanesFull() const
{
    const qint64 share = m_sendSpread ? kHighWater / qint64(m_lanes.size()) : kHighWater;
    return std::any_of(m_lanes.begin(), m_lanes.end(),
        [share](const Lane &l) { return l.socket && l.socket->bytesToWrite() > share; });
}

void LaneStriper::endAfterPair()
{
    // The relay has closed, and every whole record it sent has been handed on.
    if (!drained(m_pair, m_pairIn))
        return;
    startClosing();
    for (const Lane &lane : m_lanes) {
        if (open(lane.socket))
            lane.socket->disconnectFromHost(); // once what it was given is out
    }
}

void LaneStriper::endBroken()
{
    // What was handed on stays; the relay tells a whole stream from a cut one by its end record.
    startClosing();
    if (open(m_pair))
        m_pair->disconnectFromHost();
    for (const Lane &lane : m_lanes) {
        if (open(lane.socket))
            lane.socket->disconnectFromHost();
    }
}

void LaneStriper::startClosing()
{
    m_closing = true;
    m_joinTimer.stop();
    m_lingerTimer.start(kCloseLingerMs);
}

bool LaneStriper::allClosed() const
{
    const auto closed
        = [](const QTcpSocket *s) { return !s || s->state() == QAbstractSocket::UnconnectedState; };
    return closed(m_pair) && std::all_of(m_lanes.begin(), m_lanes.end(), [&](const Lane &l) {
        return closed(l.socket);
    });
}

void LaneStriper::fail(const QString &why)
{
    if (m_ended)
        return;
    m_closing = true; // no join while it reports
    resetAll();
    emit failed(why);
    finish();
}

void LaneStriper::resetAll()
{
    std::vector<QTcpSocket *> sockets {m_pair};
    for (const Lane &lane : m_lanes)
        sockets.push_back(lane.socket);
    for (QTcpSocket *s : sockets) {
        if (!s || s->state() == QAbstractSocket::UnconnectedState)
            continue;
        RawSocket::reset(*s);
    }
}

void LaneStriper::finish()
{
    if (m_ended)
        return;
    m_ended = true;
    m_joinTimer.stop();
    m_lingerTimer.stop();
    if (m_pair)
        m_pair->abort();
    for (const Lane &lane : m_lanes) {
        if (lane.socket)
            lane.socket->abort();
    }
    emit finished();
    deleteLater();
}
