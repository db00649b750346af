/*
 * Resets through a duplicate, taken before abort() closes the socket's own descriptor.
 */
#include "raw_socket.h"

#include <QTcpSocket>

void RawSocket::reset(QTcpSocket &socket)
{
    const Handle handle = duplicate(socket);
    socket.abort();
    if (handle != kInvalid)
        reset(handle);
}
