#pragma once

#include "turn/relay_url.h"

#include <QTcpSocket>
#include <functional>

// Connections to a relay: TCP for turn:, TLS for turns:, the relay's certificate checked for
// its name against the system's CAs or those of the URL's caFile.
namespace RelaySocket {

// A socket for `relay` (a QSslSocket for turns:), not connecting yet.
QTcpSocket *create(const RelayUrl &relay, QObject *parent);
// Connects it; `ready` runs (with `context`) once it can carry STUN: connected, and for turns:
// encrypted. Failures come as the socket's errorOccurred().
void connectTo(
    QTcpSocket *socket, const RelayUrl &relay, QObject *context, std::function<void()> ready);

// The certificates of a CA file; none with a reason when it holds none.
[[nodiscard]] bool checkCaFile(const QString &path, QString *error);

} // namespace RelaySocket
