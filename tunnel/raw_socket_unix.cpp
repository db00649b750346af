/*
 * Carries out the relay's socket calls with POSIX ones and sorts errno into kWouldBlock, meaning
 * try again later, and kFailed. No state is kept here: a handle from duplicate() is a descriptor
 * that its holder ends once, with close() or reset().
 */
#include "raw_socket.h"

#include <QTcpSocket>

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace RawSocket {

Handle duplicate(const QTcpSocket &socket)
{
    const qintptr fd = socket.socketDescriptor();
    if (fd < 0)
        return kInvalid;
    // The copy shares the open file description, so O_NONBLOCK set on the socket holds for it too.
    const int copy = ::fcntl(int(fd), F_DUPFD_CLOEXEC, 0);
    return copy < 0 ? kInvalid : Handle(copy);
}

qint64 receive(Handle handle, char *into, qint64 size)
{
    for (;;) {
        const ssize_t n = ::recv(int(handle), into, size_t(size), 0);
        if (n >= 0)
            return n;
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : kFailed;
    }
}

qint64 send(Handle handle, const Slice *slices, int count)
{
    iovec vector[kMaxSlices];
    // Of 70 slices the first 64 go out; the count returned covers those alone, so the rest shows
    // as unsent.
    count = std::min(count, kMaxSlices);
    for (int i = 0; i < count; ++i)
        vector[i] = {const_cast<char *>(slices[i].data), size_t(slices[i].size)};
    msghdr message {};
    message.msg_iov = vector;
    message.msg_iovlen = size_t(count);
    for (;;) {
        // A peer that is gone must not end the process with SIGPIPE.
        const ssize_t n = ::sendmsg(int(handle), &message, MSG_NOSIGNAL);
        if (n >= 0)
            return n;
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : kFailed;
    }
}

void shutdownSending(Handle handle)
{
    ::shutdown(int(handle), SHUT_WR);
}

void close(Handle handle)
{
    ::close(int(handle));
}

void reset(Handle handle)
{
    // Lingering for zero seconds makes close() drop unsent data and send a reset.
    const linger now {1, 0};
    ::setsockopt(int(handle), SOL_SOCKET, SO_LINGER, &now, sizeof now);
    ::close(int(handle));
}

} // namespace RawSocket
