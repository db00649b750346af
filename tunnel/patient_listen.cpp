#include "patient_listen.h"

#include <QDeadlineTimer>
#include <QThread>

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

} // namespace PatientListen
