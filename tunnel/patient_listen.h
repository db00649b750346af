#pragma once

#include <QHostAddress>
#include <QTcpServer>

#include <chrono>
#include <functional>

// Another program's connection from a loopback address can hold our fixed port as its local
// port: ports above 32767 are handed out to outgoing connections too. Such a connection is
// usually gone within moments, so a listen that finds the port in use tries again for a while
// before it gives up.
namespace PatientListen {

inline constexpr std::chrono::milliseconds kPatience {3000};

// Listens like QTcpServer::listen; on AddressInUseError it tries again every 50 ms until
// `patience` has passed. Other errors are reported at once.
bool listen(QTcpServer &server, const QHostAddress &address, quint16 port,
    std::chrono::milliseconds patience = kPatience);

// Out of descriptors, QTcpServer stops accepting for good and the clients in its backlog wait
// forever. With this, it accepts again every 100 ms until some are free; `paused` (if given)
// is called each time it stops.
void keepAccepting(QTcpServer &server, std::function<void()> paused = {});

} // namespace PatientListen
