#pragma once

#include "raw_socket.h"
#include "secure_channel.h"

#include <QByteArray>
#include <QObject>
#include <QTimer>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

class QSocketNotifier;

// The part of a relay that moves the bytes, on whichever thread it was moved to: it reads
// into, seals or opens in place, and writes from buffers of its own. A read of up to
// `highWater` bytes is sent on at once, and reading from a side pauses while what came from it
// has not all been taken by the other side, so that TCP pushes back on a fast sender.
// Where the channel has end records, the sealed side's end is a record rather than the end of
// its TCP stream: a relay between the ends may drop what it holds when a connection closes, and
// anyone on the path can close one; the stream is closed only once the peer has the end.
class RelayEngine : public QObject
{
    Q_OBJECT

public:
    // Kept up to date for the relay's owner, on another thread.
    struct Counters
    {
        std::atomic<qint64> aToB = 0;
        std::atomic<qint64> bToA = 0;
        std::atomic<qint64> held = 0; // read but not yet taken by a peer, both ways
    };

    // Takes both handles; `early` is what each side sent before, to be passed on first.
    RelayEngine(RawSocket::Handle a, RawSocket::Handle b, std::unique_ptr<SecureChannel> secureB,
        qint64 highWater, std::shared_ptr<Counters> counters, QByteArray earlyA, QByteArray earlyB);
    ~RelayEngine() override; // here, where SecureChannel is complete; closes what is open

    // On its own thread: starts moving bytes. ended() follows once, unless stop() came first.
    void start();
    // Closes both sides without a word.
    void stop();

signals:
    // tampered: a record did not open; cut: the sealed side stopped without its end record.
    // Either way the plain side was reset rather than ended, so that it takes nothing for whole.
    void ended(bool tampered, bool cut);

private:
    // A large read on its way: sealed or opened, then sent, on helper threads, while the relay
    // reads the next one from the same side.
    struct Chunk
    {
        std::vector<char> bytes;
        qsizetype size = 0;
        std::vector<SecureRecord::Frame> frames;
        std::vector<SecureRecord::Piece> pieces;
        std::vector<RawSocket::Slice> slices;
        quint64 firstNumber = 0;
        qint64 total = 0; // what the slices carry
        std::atomic<bool> failed = false; // a record did not open
        bool endsStream = false; // its last record is the end
        qint64 sent = 0; // what the system took, or a RawSocket code
        bool sealed = false; // sealed or opened, ready to go; under its side's laneMutex
        // Set once it has been sent (or not, and why); read before the engine looks at it.
        std::atomic<bool> landed = false;
    };

    struct Side
    {
        RawSocket::Handle handle = RawSocket::kInvalid;
        std::unique_ptr<QSocketNotifier> reader;
        std::unique_ptr<QSocketNotifier> writer;
        QByteArray unsent; // what it has not taken yet; reading from the other side waits
        qsizetype unsentAt = 0; // how much of that it has taken since
        QByteArray partial; // sealed side: the start of a record still arriving
        bool ended = false; // it will send no more
        bool broken = false; // and not by ending: it failed
        bool endFound = false; // sealed side: its end record came, nothing more is read
        // What it sent, on its way in chunks, two at most, oldest first: sealed or opened on
        // helpers side by side, and sent in order by whichever thread finds the oldest ready.
        bool bulk = false; // it sends much: reads go to chunks
        std::deque<std::unique_ptr<Chunk>> chunks;
        std::mutex laneMutex;
        std::deque<Chunk *> lane; // not sent yet; under laneMutex
        bool laneBlocked = false; // the other side pushed back: the engine sends on; ditto
    };

    void watch(Side &side);
    bool readChunk(Side &from);
    void dispatch(Side &from, Chunk &chunk);
    // With from.laneMutex held: sends the ready chunks at the front of the lane, in order.
    void sendReady(Side &from);
    void landed(Side &from, Chunk *chunk);
    [[nodiscard]] std::unique_ptr<Chunk> spareChunk();
    void waitForFlights();
    void readable(Side &from);
    void writable(Side &to);
    // Passes `size` bytes from `from` at `data` on; false when the relay has ended.
    bool forward(Side &from, char *data, qsizetype size, qsizetype fresh);
    bool sendOn(Side &to, const RawSocket::Slice *slices, int count);
    // What the peer did not take of the slices waits in to.unsent.
    void keepUnsent(Side &to, const RawSocket::Slice *slices, int count, qint64 total, qint64 sent);
    void sideEnded(Side &side);
    void lastBytesGone();
    void peerEnded(Side &side);
    // While lingering: whether what the sealed side sent holds its end record.
    bool endsIn(Side &from, const char *data, qint64 size);
    void end(bool tampered);
    // Ends the relay with `side` reset.
    void cut(Side &side);
    void closeAll();
    void countHeld();
    [[nodiscard]] Side &other(const Side &side) { return &side == &m_a ? m_b : m_a; }

    Side m_a;
    Side m_b;
    std::unique_ptr<SecureChannel> m_secure;
    qint64 m_highWater;
    std::shared_ptr<Counters> m_counters;
    QByteArray m_earlyA;
    QByteArray m_earlyB;
    Side *m_endedSide = nullptr;
    bool m_lingering = false; // the other side was sent the end; waiting for its own
    bool m_endRecords = false;
    bool m_peerEnded = false; // the sealed side's end record came and opened
    bool m_endSent = false;
    Side *m_resetSide = nullptr; // closed with a reset
    QTimer *m_linger; // a child, so that it moves with the engine
    bool m_done = false;
    std::unique_ptr<Chunk> m_spare;
    // Chunks whose helpers may still touch the sockets: nothing is closed while there are.
    std::mutex m_flightMutex;
    std::condition_variable m_flightsLanded;
    int m_flights = 0; // under m_flightMutex
};
