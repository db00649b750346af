#pragma once

#include "relay_engine.h"

#include <QObject>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>
#include <memory>

struct SecureChannel;

// Call in main() before the QCoreApplication exists, in a process that relays. GLib's event loop
// wakes itself through an eventfd whenever a socket notifier is switched on or off, which a relay
// does whenever a peer pushes back; Qt's own event loop does not.
void preferQtEventLoop();

// Copies bytes both ways between two connected sockets until either side closes.
// It takes the connections over from the sockets once what they have to write is out, and
// moves the bytes on the relay thread (RelayEngine), so that a slow peer cannot make us buffer
// more than `highWater` bytes a way. With a secure channel, side b carries sealed records:
// what goes to b is sealed, what comes from b is opened, and a record that fails to open closes
// both sides at once.
class Relay : public QObject
{
    Q_OBJECT

public:
    static constexpr qint64 kDefaultHighWater = 1024 * 1024;

    // Takes ownership of both sockets (reparents them). Bytes already buffered in either
    // socket are relayed too.
    Relay(QTcpSocket *a, QTcpSocket *b, qint64 highWater = kDefaultHighWater,
        QObject *parent = nullptr);
    Relay(QTcpSocket *a, QTcpSocket *b, std::unique_ptr<SecureChannel> secureB,
        qint64 highWater = kDefaultHighWater, QObject *parent = nullptr);
    ~Relay() override;

    // Closes both sides; finished() follows.
    void close();

    [[nodiscard]] qint64 bytesAtoB() const { return m_counters->aToB.load(); }
    [[nodiscard]] qint64 bytesBtoA() const { return m_counters->bToA.load(); }
    // What the relay holds that a peer has not taken yet, both ways.
    [[nodiscard]] qint64 heldBytes() const { return m_counters->held.load(); }

signals:
    // Emitted once, when both sides are closed. The relay deletes itself afterwards.
    void finished();
    // Side b sent a record that does not authenticate; finished() follows.
    void tampered();
    // Side b stopped without its end record, though both ends know them: side a was reset, so
    // that it does not take what came for all of it. finished() follows.
    void cutShort();

private:
    void handOver();
    // Copies on the event loop, for sockets whose bytes the engine cannot take (TLS).
    void copyHere();
    void copy();
    // Copying here: the end record, and what to do at the ends of both sides.
    void copyEnds(QTcpSocket *a, QTcpSocket *b);
    void resetA();
    void finish();

    // The sockets stay until the relay goes, as those who count connections watch them.
    QPointer<QTcpSocket> m_socketA;
    QPointer<QTcpSocket> m_socketB;
    std::unique_ptr<SecureChannel> m_secure; // until handed over
    qint64 m_highWater;
    std::shared_ptr<RelayEngine::Counters> m_counters;
    RelayEngine *m_engine = nullptr; // on its thread; deleted there
    bool m_handedOver = false;
    bool m_finished = false;
    // Copying here with end records.
    bool m_endSent = false;
    bool m_peerEnded = false;
    QTimer *m_linger = nullptr;
};
