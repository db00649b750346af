#include "patient_listen.h"

#include <QDeadlineTimer>
#include <QThread>
#include <QTimer>

namespace PatientListen {

bool listen(QTcpServer &server, const QHostAddress &address, quint16 port,
    std::chrono::milliseconds patience)
{
    const QDeadlineTimer deadline(patience);
    while (!server.listen(address, port)) {
        // Port 0 never collides; anything but a collision will not go away by waiting.
        if (port == 0 || server.serverError() != QAbstractSocket::AddressInUseError
            || deadline.hasExpired())
            return false;
        QThread::msleep(50);
    }
    return true;
}

void keepAccepting(QTcpServer &server, std::function<void()> paused)
{
    QObject::connect(&server, &QTcpServer::acceptError, &server,
        [&server, paused = std::move(paused)](QAbstractSocket::SocketError error) {
            if (error != QAbstractSocket::SocketResourceError)
                return;
            if (paused)
                paused();
            QTimer::singleShot(100, &server, [&server] {
                // A closed server has no socket to accept on.
                if (server.isListening())
                    server.resumeAccepting();
            });
        });
}

} // namespace PatientListen
