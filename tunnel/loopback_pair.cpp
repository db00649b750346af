/*
 * Listens on a free loopback port, connects to it and accepts that connection, all blocking in the
 * calling thread. Strangers that reach the port are dropped, and a failure leaves no socket
 * behind.
 */
#include "loopback_pair.h"

#include <QDeadlineTimer>
#include <QTcpServer>
#include <QTcpSocket>

namespace LoopbackPair {

namespace {
constexpr int kWaitMs = 2000;

// The listener's own connection: another local user may have reached it first.
bool isOurs(const QTcpSocket &accepted, const QTcpSocket &connecting)
{
    // The two ends must mirror each other: if the connecting socket's local port is 50123, the
    // accepted one must show 50123 as its peer port.
    return accepted.peerAddress().isLoopback()
        && accepted.peerAddress() == connecting.localAddress()
        && accepted.peerPort() == connecting.localPort();
}
} // namespace

std::optional<Pair> make(QObject *parent, QString *error)
{
    QTcpServer listener;
    if (!listener.listen(QHostAddress::LocalHost, 0)) {
        *error = QStringLiteral("no loopback listener: %1").arg(listener.errorString());
        return std::nullopt;
    }
    // Connect and accept share this one budget: after 300 ms of connecting, 1700 ms remain for
    // accepting.
    const QDeadlineTimer deadline(kWaitMs);
    auto *outer = new QTcpSocket(parent);
    outer->connectToHost(QHostAddress::LocalHost, listener.serverPort());
    if (!outer->waitForConnected(int(deadline.remainingTime()))) {
        *error = QStringLiteral("no loopback connection: %1").arg(outer->errorString());
        delete outer;
        return std::nullopt;
    }
    QTcpSocket *inner = nullptr;
    while (!inner) {
        if (!listener.hasPendingConnections()
            && !listener.waitForNewConnection(int(deadline.remainingTime()))) {
            *error = QStringLiteral("loopback connection not accepted in time");
            delete outer;
            return std::nullopt;
        }
        while (QTcpSocket *s = listener.nextPendingConnection()) {
            if (!inner && isOurs(*s, *outer)) {
                inner = s;
                continue;
            }
            s->abort();
            delete s;
        }
    }
    listener.close();
    // Accepted sockets are children of the listener, which would delete this one on return.
    inner->setParent(parent);
    for (QTcpSocket *s : {inner, outer})
        s->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    return Pair {inner, outer};
}

} // namespace LoopbackPair
