#include "relay_engine.h"

#include "parallel_work.h"

#include <QSocketNotifier>

#include <cstring>
#include <numeric>
#include <vector>

using namespace SecureRecord;

namespace {
// Sixteen records a read at most: as one write, 48 slices, within what one call takes.
constexpr qint64 kMaxRead = 16 * kMaxRecordBytes;
constexpr qsizetype kWholeRecordBytes = kHeaderBytes + kMaxRecordBytes + kTagBytes;
// A read that large goes to a chunk: sealed or opened, and sent, on helper threads while the
// next is read; two of them on their way at most, within the relay's bound.
constexpr qint64 kChunkRead = 8 * kMaxRecordBytes;
constexpr qint64 kBulkRead = 2 * kMaxRecordBytes; // a sync read this large starts them
// A peer that sends fast gets this many reads in a row before the event loop serves others.
constexpr int kReadsPerTurn = 8;
// After the end of the stream has been sent on, how long the other peer gets to end its own:
// closing while it still sends would reset the connection and could cut what it receives.
constexpr int kLingerMs = 5000;
// After the end record has been sent, how long the peer gets to close: it does once the record
// has come, which may be behind much in our send buffer and a relay's on a slow link.
constexpr int kEndLingerMs = 120000;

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
    m_endRecords = m_secure && m_secure->endRecords;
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
        while ((n = RawSocket::receive(from.handle, buffer, kMaxRead)) > 0) {
            if (m_endRecords && &from == &m_b && endsIn(from, buffer, n))
                return end(false); // it ended as we did: neither has more for the other
        }
        if (n != RawSocket::kWouldBlock)
            end(false);
        return;
    }
    if (from.endFound) {
        from.reader->setEnabled(false); // it has said all it will: nothing more is read
        return;
    }
    for (int i = 0; i < kReadsPerTurn && !m_done; ++i) {
        if (m_endedSide || from.endFound || to.unsentAt < to.unsent.size())
            return;
        if (from.chunks.size() >= 2) {
            from.reader->setEnabled(false); // on once the oldest chunk has landed
            return;
        }
        // Behind a chunk on its way, every read goes in order behind it.
        if (from.bulk || !from.chunks.empty()) {
            if (!readChunk(from))
                return;
            continue;
        }
        char *buffer = scratch().bytes.data();
        const qsizetype carried = from.partial.size();
        std::memcpy(buffer, from.partial.constData(), size_t(carried));
        const qint64 n = RawSocket::receive(from.handle, buffer + carried, m_highWater);
        if (n == RawSocket::kWouldBlock)
            return;
        if (n == 0 || n == RawSocket::kFailed) {
            from.ended = true;
            from.broken = n == RawSocket::kFailed;
            sideEnded(from);
            return;
        }
        if (!forward(from, buffer, carried + n, n))
            return;
        if (n >= kBulkRead && m_highWater >= 2 * kChunkRead && ParallelWork::available())
            from.bulk = true;
        if (n < m_highWater)
            return; // the system had no more for now
    }
}

std::unique_ptr<RelayEngine::Chunk> RelayEngine::spareChunk()
{
    if (m_spare)
        return std::move(m_spare);
    auto chunk = std::make_unique<Chunk>();
    chunk->bytes.resize(size_t(kWholeRecordBytes + kChunkRead));
    return chunk;
}

bool RelayEngine::readChunk(Side &from)
{
    Side &to = other(from);
    std::unique_ptr<Chunk> c = spareChunk();
    const qsizetype carried = from.partial.size();
    std::memcpy(c->bytes.data(), from.partial.constData(), size_t(carried));
    const qint64 n = RawSocket::receive(from.handle, c->bytes.data() + carried, kChunkRead);
    if (n == RawSocket::kWouldBlock || n == 0 || n == RawSocket::kFailed) {
        m_spare = std::move(c);
        if (n != RawSocket::kWouldBlock) {
            from.ended = true;
            from.broken = n == RawSocket::kFailed;
            sideEnded(from); // what is on its way still goes
        }
        return false;
    }
    (&from == &m_a ? m_counters->aToB : m_counters->bToA).fetch_add(n, std::memory_order_relaxed);
    c->size = carried + n;
    c->frames.clear();
    c->pieces.clear();
    c->slices.clear();
    c->failed = false;
    c->sent = 0;
    c->total = 0;
    c->landed = false;
    c->endsStream = false;
    if (!m_secure) {
        c->slices.push_back({c->bytes.data(), c->size});
        c->total = c->size;
    } else if (&to == &m_b) {
        const qsizetype records = recordsFor(c->size);
        c->frames.resize(size_t(records));
        c->firstNumber = m_secure->sealer.takeNumbers(records);
        for (qsizetype i = 0; i < records; ++i) {
            const qsizetype length = std::min(kMaxRecordBytes, c->size - i * kMaxRecordBytes);
            c->slices.push_back({c->frames[size_t(i)].header, kHeaderBytes});
            c->slices.push_back({c->bytes.data() + i * kMaxRecordBytes, length});
            c->slices.push_back({c->frames[size_t(i)].tag, kTagBytes});
        }
        c->total = c->size + records * (kHeaderBytes + kTagBytes);
    } else {
        qsizetype used = 0;
        if (!m_secure->opener.findRecords(c->bytes.data(), c->size, c->pieces, &used)) {
            m_spare = std::move(c);
            end(true);
            return false;
        }
        const qsizetype rest = c->size - used;
        from.partial.resize(rest);
        std::memcpy(from.partial.data(), c->bytes.data() + used, size_t(rest));
        c->firstNumber = m_secure->opener.takeNumbers(qsizetype(c->pieces.size()));
        for (const Piece &piece : c->pieces)
            c->total += piece.size;
        if (!c->pieces.empty() && c->pieces.back().size == 0) {
            c->endsStream = true; // it ends the stream once it has opened with the rest
            from.endFound = true;
            from.reader->setEnabled(false);
        }
    }
    if (n < kMaxRecordBytes)
        from.bulk = false; // it sends little again
    if (c->total == 0 && !c->endsStream) {
        m_spare = std::move(c); // only the start of a record so far
        return n >= kChunkRead;
    }
    from.chunks.push_back(std::move(c));
    dispatch(from, *from.chunks.back());
    return !from.endFound && from.chunks.size() < 2 && n >= kChunkRead;
}

void RelayEngine::dispatch(Side &from, Chunk &chunk)
{
    Side &to = other(from);
    Chunk *c = &chunk;
    c->sealed = false;
    {
        const std::lock_guard lock(from.laneMutex);
        from.lane.push_back(c);
    }
    SecureChannel *secure = m_secure.get();
    const bool sealing = secure && &to == &m_b;
    const int jobs = !secure ? 0 : int(sealing ? c->frames.size() : c->pieces.size());
    {
        const std::lock_guard lock(m_flightMutex);
        ++m_flights;
    }
    ParallelWork::start(
        jobs,
        [c, secure, sealing](int i) {
            const bool ok = sealing
                ? secure->sealer.sealOne(c->firstNumber + quint64(i),
                    c->bytes.data() + qsizetype(i) * kMaxRecordBytes,
                    std::min(kMaxRecordBytes, c->size - qsizetype(i) * kMaxRecordBytes),
                    c->frames[size_t(i)])
                : secure->opener.openOne(c->firstNumber + quint64(i), c->pieces[size_t(i)]);
            if (!ok)
                c->failed = true;
        },
        [this, c, source = &from] {
            {
                const std::lock_guard lock(source->laneMutex);
                c->sealed = true;
                sendReady(*source);
            }
            // Past this the engine may close its sockets and go.
            const std::lock_guard lock(m_flightMutex);
            --m_flights;
            m_flightsLanded.notify_all();
        });
}

void RelayEngine::sendReady(Side &from)
{
    const Side &to = other(from);
    const bool opening = m_secure && &to == &m_a;
    while (!from.laneBlocked && !from.lane.empty() && from.lane.front()->sealed) {
        Chunk *c = from.lane.front();
        from.lane.pop_front();
        if (c->failed) {
            from.laneBlocked = true; // the engine ends the relay
        } else {
            if (opening) {
                if (c->pieces.size() > size_t(RawSocket::kMaxSlices)) {
                    // Many small records: their plaintext moved together, for one write.
                    char *at = c->bytes.data();
                    for (const Piece &piece : c->pieces) {
                        std::memmove(at, piece.data, size_t(piece.size));
                        at += piece.size;
                    }
                    c->pieces.assign(1, Piece {c->bytes.data(), at - c->bytes.data()});
                }
                for (const Piece &piece : c->pieces) {
                    if (piece.size > 0)
                        c->slices.push_back({piece.data, piece.size});
                }
            }
            c->sent = c->slices.empty()
                ? 0
                : RawSocket::send(to.handle, c->slices.data(), int(c->slices.size()));
            // What the peer did not take goes on from the engine; the next chunks wait for it.
            if (c->sent != c->total)
                from.laneBlocked = true;
        }
        c->landed.store(true, std::memory_order_release);
        QMetaObject::invokeMethod(
            this, [this, &from, c] { landed(from, c); }, Qt::QueuedConnection);
    }
}

void RelayEngine::landed(Side &from, Chunk *chunk)
{
    if (m_done || from.chunks.empty() || from.chunks.front().get() != chunk
        || !chunk->landed.load(std::memory_order_acquire))
        return;
    std::unique_ptr<Chunk> c = std::move(from.chunks.front());
    from.chunks.pop_front();
    Side &to = other(from);
    if (c->failed) {
        const bool opening = m_secure && &to == &m_a;
        if (opening)
            m_secure->opener.fail();
        end(opening);
        return;
    }
    // Nothing is delivered to a side that has ended.
    if (&to != m_endedSide) {
        if (c->sent == RawSocket::kFailed) {
            m_spare = std::move(c);
            to.ended = true;
            sideEnded(to);
            countHeld();
            return;
        }
        keepUnsent(
            to, c->slices.data(), int(c->slices.size()), c->total, std::max<qint64>(0, c->sent));
    }
    const bool endsStream = c->endsStream;
    m_spare = std::move(c);
    if (endsStream) {
        peerEnded(from);
        if (m_done)
            return;
    }
    if (from.chunks.empty()) {
        if (!from.bulk)
            m_spare.reset(); // done with large reads for now
        if (m_endedSide)
            lastBytesGone();
    }
    if (!m_endedSide && !from.ended && from.chunks.size() < 2 && to.unsentAt == to.unsent.size()
        && from.reader)
        from.reader->setEnabled(true);
    countHeld();
}

void RelayEngine::waitForFlights()
{
    std::unique_lock lock(m_flightMutex);
    m_flightsLanded.wait(lock, [this] { return m_flights == 0; });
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
        if (m_secure->opener.ended()) {
            if (!s.slices.empty() && !sendOn(to, s.slices.data(), int(s.slices.size())))
                return false;
            peerEnded(from);
            return !m_done;
        }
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
    keepUnsent(to, slices, count, total, sent);
    return true;
}

void RelayEngine::keepUnsent(
    Side &to, const RawSocket::Slice *slices, int count, qint64 total, qint64 sent)
{
    if (sent >= total)
        return;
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
    Side &from = other(to);
    {
        // Chunks that waited behind what was unsent go now, in order.
        const std::lock_guard lock(from.laneMutex);
        if (from.laneBlocked) {
            from.laneBlocked = false;
            sendReady(from);
        }
    }
    if (m_endedSide) {
        if (&to != m_endedSide)
            lastBytesGone();
        return;
    }
    if (from.reader && from.chunks.size() < 2)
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

bool RelayEngine::endsIn(Side &from, const char *data, qint64 size)
{
    QByteArray bytes = std::exchange(from.partial, {});
    bytes.append(data, size);
    QList<QByteArray> dropped;
    // A stream that does not open has nothing more to say either.
    return !m_secure->opener.open(bytes, dropped) || m_secure->opener.ended();
}

void RelayEngine::peerEnded(Side &side)
{
    side.endFound = true;
    m_peerEnded = true;
    if (side.reader)
        side.reader->setEnabled(false);
    side.ended = true;
    sideEnded(side);
}

void RelayEngine::lastBytesGone()
{
    Side &to = other(*m_endedSide);
    // What the ended side sent goes first, whether on its way in chunks or waiting unsent.
    if (m_lingering || !m_endedSide->chunks.empty() || to.unsentAt < to.unsent.size())
        return;
    if (to.handle == RawSocket::kInvalid || to.ended) {
        end(false);
        return;
    }
    int linger = kLingerMs;
    if (m_endRecords && &to == &m_a && !m_peerEnded)
        return cut(to); // the sealed side stopped short: what came is not all there was
    if (m_endRecords && &to == &m_b) {
        if (m_endedSide->broken)
            return cut(to); // nor is what the plain side sent
        if (!m_endSent) {
            m_endSent = true;
            const QByteArray record = m_secure->sealer.sealEnd();
            const RawSocket::Slice slice {record.constData(), record.size()};
            if (!sendOn(to, &slice, 1) || m_done || to.unsentAt < to.unsent.size())
                return; // writable() comes back here once it has gone
        }
        // No end of the TCP stream: the peer closes it once it has the record.
        linger = kEndLingerMs;
    } else {
        RawSocket::shutdownSending(to.handle);
    }
    m_lingering = true;
    to.reader->setEnabled(true);
    m_linger->start(linger);
}

void RelayEngine::end(bool tampered)
{
    if (m_done)
        return;
    m_done = true;
    if (tampered)
        m_resetSide = &m_a;
    closeAll();
    emit ended(tampered, !tampered && m_resetSide);
}

void RelayEngine::cut(Side &side)
{
    m_resetSide = &side;
    end(false);
}

void RelayEngine::closeAll()
{
    // Helpers may still be sealing, opening or sending for this engine.
    waitForFlights();
    m_linger->stop();
    for (Side *side : {&m_a, &m_b}) {
        // Ending may come from inside a notifier's own signal: they go once it has returned.
        for (std::unique_ptr<QSocketNotifier> *n : {&side->reader, &side->writer}) {
            if (*n) {
                (*n)->setEnabled(false);
                n->release()->deleteLater();
            }
        }
        if (side->handle != RawSocket::kInvalid) {
            const RawSocket::Handle handle = std::exchange(side->handle, RawSocket::kInvalid);
            if (side == m_resetSide)
                RawSocket::reset(handle);
            else
                RawSocket::close(handle);
        }
        side->unsent = QByteArray();
        side->unsentAt = 0;
        side->partial = QByteArray();
        {
            const std::lock_guard lock(side->laneMutex);
            side->lane.clear();
        }
        side->chunks.clear();
    }
    m_spare.reset();
    countHeld();
}

void RelayEngine::countHeld()
{
    qint64 held = 0;
    for (const Side *side : {&m_a, &m_b})
        held += side->unsent.size() - side->unsentAt + side->partial.size()
            + std::accumulate(side->chunks.begin(), side->chunks.end(), qsizetype(0),
                [](qsizetype sum, const auto &c) { return sum + c->size; });
    m_counters->held.store(held, std::memory_order_relaxed);
}
