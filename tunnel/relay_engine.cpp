#include "relay_engine.h"

#include "secure_channel.h"

#include <QSocketNotifier>

#include <cstring>
#include <vector>

using namespace SecureRecord;

namespace {
// Sixteen records a read at most: as one write, 48 slices, within what one call takes.
constexpr qint64 kMaxRead = 16 * kMaxRecordBytes;
constexpr qsizetype kWholeRecordBytes = kHeaderBytes + kMaxRecordBytes + kTagBytes;
// A peer that sends fast gets this many reads in a row before the event loop serves others.
constexpr int kReadsPerTurn = 8;
// After the end of the stream has been sent on, how long the other peer gets to end its own:
// closing while it still sends would reset the connection and could cut what it receives.
constexpr int kLingerMs = 5000;

// Every relay of a thread reads into this one buffer, as a thread serves one event at a time;
// only what a peer does not take at once is copied out of it.
struct Scratch
{
    std::vector<char> bytes = std::vector<char>(size_t(kWholeRecordBytes + kMaxRead));
    std::vector<Frame> frames;
    std::vector<Piece> pieces;
    std::vector<RawSocket::Slice> slices;
};

Scratch &scratch()
{
    thread_local Scratch s;
    return s;
}
} // namespace

RelayEngine::RelayEngine(RawSocket::Handle a, RawSocket::Handle b,
    std::unique_ptr<SecureChannel> secureB, qint64 highWater, std::shared_ptr<Counters> counters,
    QByteArray earlyA, QByteArray earlyB)
    : m_secure(std::move(secureB))
    , m_highWater(std::clamp<qint64>(highWater, 1, kMaxRead))
    , m_counters(std::move(counters))
    , m_earlyA(std::move(earlyA))
    , m_earlyB(std::move(earlyB))
    , m_linger(new QTimer(this))
{
    m_a.handle = a;
    m_b.handle = b;
    m_linger->setSingleShot(true);
    connect(m_linger, &QTimer::timeout, this, [this] { end(false); });
}

RelayEngine::~RelayEngine()
{
    closeAll();
}

void RelayEngine::start()
{
    for (Side *side : {&m_a, &m_b})
        watch(*side);
    // Bytes that arrived before the relay existed go first, as if just read.
    for (auto [side, early] : {std::pair {&m_a, &m_earlyA}, std::pair {&m_b, &m_earlyB}}) {
        QByteArray bytes = std::exchange(*early, {});
        if (!m_done && !bytes.isEmpty()
            && !forward(*side, bytes.data(), bytes.size(), bytes.size()))
            return;
    }
    for (Side *side : {&m_a, &m_b}) {
        if (!m_done && side->ended)
            sideEnded(*side);
    }
    countHeld();
}

void RelayEngine::stop()
{
    m_done = true;
    closeAll();
}

void RelayEngine::watch(Side &side)
{
    if (side.handle == RawSocket::kInvalid) {
        side.ended = true;
        return;
    }
    side.reader = std::make_unique<QSocketNotifier>(side.handle, QSocketNotifier::Read);
    connect(side.reader.get(), &QSocketNotifier::activated, this, [this, &side] {
        readable(side);
        countHeld();
    });
    side.writer = std::make_unique<QSocketNotifier>(side.handle, QSocketNotifier::Write);
    side.writer->setEnabled(false);
    connect(side.writer.get(), &QSocketNotifier::activated, this, [this, &side] {
        writable(side);
        countHeld();
    });
}

void RelayEngine::readable(Side &from)
{
    Side &to = other(from);
    if (m_lingering) {
        // Only the side that was sent the end is still read, to see its own end; what it
        // sends now has nowhere to go.
        char *buffer = scratch().bytes.data();
        qint64 n = 0;
        while ((n = RawSocket::receive(from.handle, buffer, kMaxRead)) > 0) { }
        if (n != RawSocket::kWouldBlock)
            end(false);
        return;
    }
    for (int i = 0; i < kReadsPerTurn && !m_done; ++i) {
        if (m_endedSide || to.unsentAt < to.unsent.size())
            return;
        char *buffer = scratch().bytes.data();
        const qsizetype carried = from.partial.size();
        std::memcpy(buffer, from.partial.constData(), size_t(carried));
        const qint64 n = RawSocket::receive(from.handle, buffer + carried, m_highWater);
        if (n == RawSocket::kWouldBlock)
            return;
        if (n == 0 || n == RawSocket::kFailed) {
            from.ended = true;
            sideEnded(from);
            return;
        }
        if (!forward(from, buffer, carried + n, n) || n < m_highWater)
            return; // the system had no more for now
    }
}

bool RelayEngine::forward(Side &from, char *data, qsizetype size, qsizetype fresh)
{
    Side &to = other(from);
    (&from == &m_a ? m_counters->aToB : m_counters->bToA)
        .fetch_add(fresh, std::memory_order_relaxed);
    Scratch &s = scratch();
    s.slices.clear();
    if (!m_secure) {
        s.slices.push_back({data, size});
    } else if (&to == &m_b) {
        const qsizetype records = recordsFor(size);
        s.frames.resize(size_t(records));
        m_secure->sealer.sealInPlace(data, size, s.frames.data());
        for (qsizetype i = 0; i < records; ++i) {
            const qsizetype n = std::min(kMaxRecordBytes, size - i * kMaxRecordBytes);
            s.slices.push_back({s.frames[size_t(i)].header, kHeaderBytes});
            s.slices.push_back({data + i * kMaxRecordBytes, n});
            s.slices.push_back({s.frames[size_t(i)].tag, kTagBytes});
        }
    } else {
        s.pieces.clear();
        qsizetype used = 0;
        if (!m_secure->opener.openInPlace(data, size, s.pieces, &used)) {
            end(true);
            return false;
        }
        // The start of a record still arriving waits for the rest. Its buffer is kept while
        // records keep coming across reads, and let go once the peer sends little.
        const qsizetype rest = size - used;
        if (rest == 0 && fresh < kMaxRecordBytes)
            from.partial = QByteArray();
        else
            from.partial.resize(rest);
        std::memcpy(from.partial.data(), data + used, size_t(rest));
        if (qsizetype(s.pieces.size()) > RawSocket::kMaxSlices) {
            // Many small records: their plaintext moved together, for one write.
            char *at = data;
            for (const Piece &piece : s.pieces) {
                std::memmove(at, piece.data, size_t(piece.size));
                at += piece.size;
            }
            s.pieces.assign(1, Piece {data, at - data});
        }
        for (const Piece &piece : s.pieces)
            s.slices.push_back({piece.data, piece.size});
        if (s.slices.empty())
            return true;
    }
    return sendOn(to, s.slices.data(), int(s.slices.size()));
}

bool RelayEngine::sendOn(Side &to, const RawSocket::Slice *slices, int count)
{
    if (to.handle == RawSocket::kInvalid || to.ended) {
        // Nothing can be delivered; what arrives for it is dropped with the connection.
        if (m_endedSide != &to)
            end(false);
        return !m_done;
    }
    qint64 total = 0;
    for (int i = 0; i < count; ++i)
        total += slices[i].size;
    qint64 sent = RawSocket::send(to.handle, slices, count);
    if (sent == RawSocket::kFailed) {
        to.ended = true;
        sideEnded(to);
        return false;
    }
    if (sent == RawSocket::kWouldBlock)
        sent = 0;
    if (sent == total)
        return true;
    // The peer pushes back: the rest waits here, and so does reading from the side it came from.
    to.unsent.resize(total - sent);
    char *at = to.unsent.data();
    for (int i = 0; i < count; ++i) {
        const qint64 skip = std::min(sent, slices[i].size);
        sent -= skip;
        std::memcpy(at, slices[i].data + skip, size_t(slices[i].size - skip));
        at += slices[i].size - skip;
    }
    to.unsentAt = 0;
    to.writer->setEnabled(true);
    if (Side &from = other(to); from.reader)
        from.reader->setEnabled(false);
    return true;
}

void RelayEngine::writable(Side &to)
{
    if (m_done)
        return;
    const RawSocket::Slice rest {
        to.unsent.constData() + to.unsentAt, to.unsent.size() - to.unsentAt};
    const qint64 sent = rest.size > 0 ? RawSocket::send(to.handle, &rest, 1) : 0;
    if (sent == RawSocket::kFailed) {
        to.ended = true;
        sideEnded(to);
        return;
    }
    if (sent == RawSocket::kWouldBlock)
        return;
    to.unsentAt += sent;
    if (to.unsentAt < to.unsent.size())
        return;
    to.unsent = QByteArray();
    to.unsentAt = 0;
    to.writer->setEnabled(false);
    if (m_endedSide) {
        if (&to != m_endedSide)
            lastBytesGone();
        return;
    }
    if (Side &from = other(to); from.reader)
        from.reader->setEnabled(true);
}

void RelayEngine::sideEnded(Side &side)
{
    if (m_done)
        return;
    if (m_endedSide) {
        // The other side went too: nothing more can be delivered.
        if (&side != m_endedSide)
            end(false);
        return;
    }
    m_endedSide = &side;
    // Nothing more is read from the other side, nor is anything delivered to this one; what
    // this one sent is, then the other side is sent the end too.
    Side &to = other(side);
    side.unsent = QByteArray();
    side.unsentAt = 0;
    for (Side *s : {&side, &to}) {
        if (s->reader)
            s->reader->setEnabled(false);
    }
    if (side.writer)
        side.writer->setEnabled(false);
    if (to.unsentAt == to.unsent.size())
        lastBytesGone();
}

void RelayEngine::lastBytesGone()
{
    Side &to = other(*m_endedSide);
    if (to.handle == RawSocket::kInvalid || to.ended) {
        end(false);
        return;
    }
    RawSocket::shutdownSending(to.handle);
    m_lingering = true;
    to.reader->setEnabled(true);
    m_linger->start(kLingerMs);
}

void RelayEngine::end(bool tampered)
{
    if (m_done)
        return;
    m_done = true;
    closeAll();
    emit ended(tampered);
}

void RelayEngine::closeAll()
{
    m_linger->stop();
    for (Side *side : {&m_a, &m_b}) {
        // Ending may come from inside a notifier's own signal: they go once it has returned.
        for (std::unique_ptr<QSocketNotifier> *n : {&side->reader, &side->writer}) {
            if (*n) {
                (*n)->setEnabled(false);
                n->release()->deleteLater();
            }
        }
        if (side->handle != RawSocket::kInvalid)
            RawSocket::close(std::exchange(side->handle, RawSocket::kInvalid));
        side->unsent = QByteArray();
        side->unsentAt = 0;
        side->partial = QByteArray();
    }
    countHeld();
}

void RelayEngine::countHeld()
{
    qint64 held = 0;
    for (const Side *side : {&m_a, &m_b})
        held += side->unsent.size() - side->unsentAt + side->partial.size();
    m_counters->held.store(held, std::memory_order_relaxed);
}
