#pragma once

#include <QObject>
#include <QPointer>
#include <QTcpSocket>
#include <memory>

struct SecureChannel;

// Call in main() before the QCoreApplication exists, in a process that relays. GLib's event loop
// wakes itself through an eventfd whenever a socket notifier is switched on or off, which a relay
// does for every message it forwards; Qt's own event loop does not.
void preferQtEventLoop();

// Copies bytes both ways between two connected sockets until either side closes.
// Reading from one side pauses while the other side has more than `highWater` bytes unsent,
// so a slow peer cannot make us buffer without limit. With a secure channel, side b carries
// sealed records: what goes to b is sealed, what comes from b is opened, and a record that
// fails to open closes both sides at once.
class Relay : public QObject
{
    Q_OBJECT

public:
    static constexpr qint64 kDefaultHighWater = 1 << 20;

    // Takes ownership of both sockets (reparents them). Bytes already buffered in either
    // socket are relayed too.
    Relay(QTcpSocket *a, QTcpSocket *b, qint64 highWater = kDefaultHighWater,
        QObject *parent = nullptr);
    Relay(QTcpSocket *a, QTcpSocket *b, std::unique_ptr<SecureChannel> secureB,
        qint64 highWater = kDefaultHighWater, QObject *parent = nullptr);
    ~Relay() override;

    // Closes both sides; finished() follows.
    void close();

    [[nodiscard]] qint64 bytesAtoB() const { return m_aToB; }
    [[nodiscard]] qint64 bytesBtoA() const { return m_bToA; }

signals:
    // Emitted once, when both sides are closed. The relay deletes itself afterwards.
    void finished();
    // Side b sent a record that does not authenticate; finished() follows.
    void tampered();

private:
    void pump(QTcpSocket *from, QTcpSocket *to, qint64 &counter);
    void pumpAll();
    void sideClosed(QTcpSocket *side);
    void drain();
    void finish();

    QPointer<QTcpSocket> m_a;
    QPointer<QTcpSocket> m_b;
    std::unique_ptr<SecureChannel> m_secure;
    qint64 m_highWater;
    qint64 m_aToB = 0;
    qint64 m_bToA = 0;
    QPointer<QTcpSocket> m_closedSide;
    bool m_closing = false; // the closed side is drained; the other one is closing
    bool m_pumping = false;
    bool m_pumpAgain = false;
    bool m_finished = false;
};
