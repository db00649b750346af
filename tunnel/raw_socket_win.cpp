/*
 * Carries out the same calls over Winsock, where the reason for a failure comes from
 * WSAGetLastError(). The handle that duplicate() gives out is a SOCKET, already non-blocking,
 * which its holder ends once through close() or reset().
 */
#include "raw_socket.h"

#include <QTcpSocket>

#include <winsock2.h>

namespace RawSocket {

Handle duplicate(const QTcpSocket &socket)
{
    const qintptr own = socket.socketDescriptor();
    if (own < 0)
        return kInvalid;
    // Winsock has no dup(): a socket is duplicated through its protocol information, which
    // works within one process as well.
    WSAPROTOCOL_INFOW info {};
    if (WSADuplicateSocketW(SOCKET(own), GetCurrentProcessId(), &info) != 0)
        return kInvalid;
    // Family, type and protocol are taken from info; child processes do not inherit the copy,
    // which would keep the connection open.
    const SOCKET copy = WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO,
        &info, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (copy == INVALID_SOCKET)
        return kInvalid;
    // receive() and send() count on WSAEWOULDBLOCK; on a blocking socket they would stall the
    // calling thread.
    u_long nonBlocking = 1;
    if (ioctlsocket(copy, FIONBIO, &nonBlocking) != 0) {
        closesocket(copy);
        return kInvalid;
    }
    return Handle(copy);
}

qint64 receive(Handle handle, char *into, qint64 size)
{
    // recv() takes an int: a size of 3 GiB is cut to INT_MAX instead of wrapping negative.
    const int n = ::recv(SOCKET(handle), into, int(std::min<qint64>(size, INT_MAX)), 0);
    if (n >= 0)
        return n;
    const int error = WSAGetLastError();
    return error == WSAEWOULDBLOCK ? kWouldBlock : kFailed;
}

qint64 send(Handle handle, const Slice *slices, int count)
{
    WSABUF buffers[kMaxSlices];
    count = std::min(count, kMaxSlices);
    for (int i = 0; i < count; ++i) {
        buffers[i].buf = const_cast<char *>(slices[i].data);
        buffers[i].len = ULONG(slices[i].size);
    }
    DWORD sent = 0;
    // Without an OVERLAPPED structure the call finishes before returning, so sent is valid at
    // once.
    if (WSASend(SOCKET(handle), buffers, DWORD(count), &sent, 0, nullptr, nullptr) == 0)
        return qint64(sent);
    return WSAGetLastError() == WSAEWOULDBLOCK ? kWouldBlock : kFailed;
}

void shutdownSending(Handle handle)
{
    ::shutdown(SOCKET(handle), SD_SEND);
}

void close(Handle handle)
{
    closesocket(SOCKET(handle));
}

void reset(Handle handle)
{
    const linger now {1, 0};
    setsockopt(
        SOCKET(handle), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&now), sizeof now);
    closesocket(SOCKET(handle));
}

} // namespace RawSocket
