#pragma once

#include "handshake.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include <vector>

// Carries one tunnel's sealed records over several TCP connections ("lanes") at once, as a relay
// between the ends may bound what a single connection carries. It holds no keys: it only reads
// record headers. Records go on lane 0 until every lane has joined; then a marker on lane 0
// says that they are spread from here: record n after it goes whole on lane n mod K, and the
// far striper takes record n from lane n mod K, so the order is kept. Each direction switches
// on its own. Lanes that do not all come leave the tunnel on lane 0 (giveUpLanes).
class LaneStriper : public QObject
{
    Q_OBJECT

public:
    static constexpr int kMaxLanes = Handshake::kMaxLanes;
    static constexpr int kJoinTimeoutMs = 20000;
    static constexpr qint64 kHighWater = 1024 * 1024;

    // `pair`: the loopback end that carries the tunnel's sealed records to and from its Relay.
    // `lanes`: 2..kMaxLanes. `first`: lane 0, which already carries the tunnel (bytes buffered
    // in it are the peer's first records). Takes ownership of both (reparents).
    LaneStriper(QTcpSocket *pair, int lanes, QTcpSocket *first, QObject *parent = nullptr);

    // Lane `index` (1..lanes-1) has joined: takes the socket (bytes already buffered in it are
    // its first records). False, leaving the socket to the caller, when the index is out of
    // range or taken, or the striper has ended.
    bool join(int index, QTcpSocket *lane);
    // Whether join(index, ...) would take a lane: the index is free and in range, and the
    // tunnel still runs and waits for its lanes.
    [[nodiscard]] bool takes(int index) const;
    // False once the tunnel has ended or stopped waiting for lanes: a lane that comes then is
    // late, not wrong.
    [[nodiscard]] bool waitsForLanes() const { return !m_ended && !m_closing && !m_single; }
    // Lanes still missing when it runs out leave the tunnel on lane 0.
    void setJoinTimeout(int ms);
    // The lanes will not all come: the tunnel stays on lane 0 and the others are closed, unless
    // records are spread over them already.
    void giveUpLanes();
    [[nodiscard]] bool gaveUpLanes() const { return m_single; }
    [[nodiscard]] int lanes() const { return int(m_lanes.size()); }
    [[nodiscard]] bool complete() const; // every lane has joined
    void close(); // resets everything; finished() follows

signals:
    // One console line, no secret: a lane did not join in time, a lane or the pair broke, a
    // record header is bad. Everything is reset; finished() follows.
    void failed(const QString &why);
    // Once, when every socket is closed; the striper deletes itself afterwards.
    void finished();
    // Every lane has joined (from the event loop, not inside join()).
    void allJoined();

private:
    // What came from a socket and is not passed on yet. Read out of the socket whole each time:
    // Qt reads on from the system only once its own buffer has been read past, and a record
    // that has half arrived would otherwise wait there for ever.
    struct Input
    {
        QByteArray bytes;
        qsizetype at = 0;
        [[nodiscard]] qsizetype size() const { return bytes.size() - at; }
        [[nodiscard]] const char *data() const { return bytes.constData() + at; }
        void take(qsizetype n);
    };
    struct Lane
    {
        QPointer<QTcpSocket> socket; // null until it joins
        Input in;
    };

    void watch(QTcpSocket *socket, int lane); // lane -1 for the pair
    void pump();
    void step();
    // Reads what `socket` holds while `in` has room; its whole record at the front: the record's
    // size, 0 while it has not all come, -1 for a header no record has.
    static void fill(QTcpSocket *socket, Input &in);
    [[nodiscard]] static qint64 frontRecord(const Input &in);
    // Whether the stream is over: its socket is closed and everything it brought is read.
    [[nodiscard]] static bool drained(const QTcpSocket *socket, const Input &in);
    bool lanesToPair();
    bool pairToLanes();
    [[nodiscard]] bool lanesFull() const;
    void endAfterPair();
    void endBroken();
    void startClosing();
    [[nodiscard]] bool allClosed() const;
    [[nodiscard]] bool spread() const { return m_sendSpread || m_receiveSpread; }
    void fail(const QString &why);
    void resetAll();
    void finish();

    QPointer<QTcpSocket> m_pair;
    Input m_pairIn;
    std::vector<Lane> m_lanes;
    quint64 m_toLanes = 0; // the next record's number since the marker, pair to lanes
    quint64 m_toPair = 0; // the next record's number since the marker, lanes to pair
    bool m_sendSpread = false; // our marker went
    bool m_receiveSpread = false; // the far end's marker came
    bool m_single = false; // gave up on the lanes
    QElapsedTimer m_age;
    int m_joinTimeoutMs = kJoinTimeoutMs;
    QTimer m_joinTimer;
    QTimer m_lingerTimer;
    bool m_pumping = false;
    bool m_again = false;
    bool m_closing = false;
    bool m_ended = false;
};
