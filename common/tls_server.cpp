/*
 * Adopts each accepted descriptor, fetches the configuration anew, starts the server handshake and
 * queues the socket without waiting.
 */
#include "common/tls_server.h"

#include <QSslSocket>

void TlsServer::incomingConnection(qintptr descriptor)
{
    auto *socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    socket->setSslConfiguration(m_configuration());
    socket->startServerEncryption();
    addPendingConnection(socket);
}
