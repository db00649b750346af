#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include <deque>
#include <vector>

// Carries one tunnel's sealed records over several TCP connections ("lanes") at once, as a relay
// between the ends may bound what a single connection carries. It holds no keys: it only reads
// record headers. Each direction numbers its records from 0: record n goes whole on lane
// n mod K, and the far striper takes record n from lane n mod K, so the order is kept.
class LaneStriper : public QObject
{
    Q_OBJECT

public:
    static constexpr int kMaxLanes = 8;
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
    void setJoinTimeout(int ms);
    [[nodiscard]] int lanes() const { return int(m_lanes.size()); }
    [[nodiscard]] bool complete() const; // every lane has joined
    void close(); // resets everything; finished() follows

signals:
    // One console line, no secret: a lane did not join in time, a lane or the pair broke, a
    // record header is bad. Everything is reset; finished() follows.
    void failed(const QString &why);
    // Once, when every socket is closed; the striper deletes itself afterwards.
    void finished();

private:
    // What was taken from a socket and not yet handed on: Qt reads a socket whose read buffer
    // is full again only once that buffer has been emptied, so it is always taken whole.
    struct Inbox
    {
        QByteArray bytes;
        qsizetype at = 0; // what of it has been handed on
    };
    struct Lane
    {
        QPointer<QTcpSocket> socket; // null until it joins
        Inbox in;
        std::deque<QByteArray> queued; // records for it before it joined
        qint64 queuedBytes = 0;
    };

    void watch(QTcpSocket *socket, int lane); // lane -1 for the pair
    // The size of the whole record at the front of what came from `socket`: 0 while it has not
    // all come, -1 when its header announces more than a record may hold.
    static qint64 frontRecord(QTcpSocket *socket, Inbox &in);
    void pump();
    void step();
    bool lanesToPair();
    bool pairToLanes();
    [[nodiscard]] bool lanesFull() const;
    void endAfterPair();
    void endBroken();
    void startClosing();
    [[nodiscard]] bool allClosed() const;
    void fail(const QString &why);
    void resetAll();
    void finish();

    QPointer<QTcpSocket> m_pair;
    Inbox m_pairIn;
    std::vector<Lane> m_lanes;
    quint64 m_toLanes = 0; // the next record's number, pair to lanes
    quint64 m_toPair = 0; // the next record's number, lanes to pair
    QElapsedTimer m_age;
    int m_joinTimeoutMs = kJoinTimeoutMs;
    QTimer m_joinTimer;
    QTimer m_lingerTimer;
    bool m_pumping = false;
    bool m_again = false;
    bool m_closing = false;
    bool m_ended = false;
};
