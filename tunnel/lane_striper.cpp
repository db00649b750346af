#include "lane_striper.h"

#include "raw_socket.h"
#include "secure_channel.h"

#include <QtEndian>

#include <algorithm>

namespace {
// Room for a few whole records: past it the kernel pushes back on the sender.
constexpr qint64 kReadBuffer = 256 * 1024;
// As the relay's: a peer that takes what we still send for longer than this is gone.
constexpr int kCloseLingerMs = 120000;

bool open(const QTcpSocket *socket)
{
    return socket && socket->state() == QAbstractSocket::ConnectedState;
}
} // namespace

qint64 LaneStriper::frontRecord(QTcpSocket *socket, Inbox &in)
{
    qsizetype have = in.bytes.size() - in.at;
    if (have < kReadBuffer && socket->bytesAvailable() > 0) {
        if (have == 0)
            in.bytes = socket->readAll();
        else
            in.bytes = in.bytes.sliced(in.at) + socket->readAll();
        in.at = 0;
        have = in.bytes.size();
    }
    if (have < SecureRecord::kHeaderBytes)
        return 0;
    const quint32 length = qFromBigEndian<quint32>(in.bytes.constData() + in.at);
    if (length > SecureRecord::kMaxRecordBytes)
        return -1;
    const qint64 size = SecureRecord::kHeaderBytes + qint64(length) + SecureRecord::kTagBytes;
    return have >= size ? size : 0;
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
        fail(QStringLiteral("lanes: %1 of %2 did not join within %3 ms")
                 .arg(missing)
                 .arg(m_lanes.size())
                 .arg(m_joinTimeoutMs));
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

bool LaneStriper::join(int index, QTcpSocket *lane)
{
    if (!lane || m_ended || m_closing || index < 1 || index >= lanes() || m_lanes[index].socket)
        return false;
    Lane &l = m_lanes[size_t(index)];
    lane->setParent(this);
    l.socket = lane;
    watch(lane, index);
    for (const QByteArray &record : l.queued)
        lane->write(record);
    l.queued.clear();
    l.queuedBytes = 0;
    if (complete())
        m_joinTimer.stop();
    // The caller hears of what follows from the event loop, not from inside this call.
    QMetaObject::invokeMethod(this, &LaneStriper::pump, Qt::QueuedConnection);
    return true;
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
            if (lane.socket && frontRecord(lane.socket, lane.in) < 0)
                return fail(QStringLiteral("lanes: a bad record header on lane %1").arg(i));
        }
        if (frontRecord(m_pair, m_pairIn) < 0)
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
        Lane &lane = m_lanes[m_toPair % m_lanes.size()];
        if (!lane.socket)
            return true; // its records wait in the kernel until it joins
        const qint64 size = frontRecord(lane.socket, lane.in);
        if (size == 0) {
            if (open(lane.socket))
                return true;
            // The record that comes next can come no more.
            endBroken();
            return false;
        }
        m_pair->write(lane.in.bytes.constData() + lane.in.at, size);
        lane.in.at += size;
        ++m_toPair;
    }
    return true;
}

bool LaneStriper::pairToLanes()
{
    while (!lanesFull()) {
        const qint64 size = frontRecord(m_pair, m_pairIn);
        if (size == 0)
            return true;
        Lane &lane = m_lanes[m_toLanes % m_lanes.size()];
        if (lane.socket && !open(lane.socket)) {
            endBroken(); // the far end can never have this record
            return false;
        }
        const char *record = m_pairIn.bytes.constData() + m_pairIn.at;
        m_pairIn.at += size;
        ++m_toLanes;
        if (lane.socket) {
            lane.socket->write(record, size);
        } else {
            lane.queuedBytes += size;
            lane.queued.emplace_back(record, size);
        }
    }
    return true;
}

bool LaneStriper::lanesFull() const
{
    const qint64 share = kHighWater / qint64(m_lanes.size());
    return std::any_of(m_lanes.begin(), m_lanes.end(), [share](const Lane &l) {
        return l.queuedBytes + (l.socket ? l.socket->bytesToWrite() : 0) > share;
    });
}

void LaneStriper::endAfterPair()
{
    // The relay has closed, and every whole record it sent has been handed on; lanes still
    // missing are waited for, as their records are queued.
    if (open(m_pair) || frontRecord(m_pair, m_pairIn) > 0 || !complete())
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
    for (Lane &lane : m_lanes) {
        lane.queued.clear();
        lane.queuedBytes = 0;
    }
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
        // A reset rather than an end: a copy of the connection is reset once Qt has let go of it.
        const RawSocket::Handle handle = RawSocket::duplicate(*s);
        s->abort();
        if (handle != RawSocket::kInvalid)
            RawSocket::reset(handle);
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
