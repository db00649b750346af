#pragma once

#include <QtGlobal>

class QTcpSocket;

// The relay's own socket calls: it reads into and writes from buffers it owns, with no copy
// into a Qt socket's buffers. Everything here is non-blocking.
namespace RawSocket {

using Handle = qintptr;
inline constexpr Handle kInvalid = -1;

// What receive() and send() return besides a count of bytes.
inline constexpr qint64 kWouldBlock = -1;
inline constexpr qint64 kFailed = -2;

struct Slice
{
    const char *data;
    qint64 size;
};

// The connection of `socket` as a handle of its own: the socket may be closed afterwards and
// the connection goes on. kInvalid when it has none.
[[nodiscard]] Handle duplicate(const QTcpSocket &socket);

// Up to `size` bytes; 0 once the peer has ended its side.
[[nodiscard]] qint64 receive(Handle handle, char *into, qint64 size);
// As much of the slices, in order, as the system takes now; at most kMaxSlices of them.
inline constexpr int kMaxSlices = 64;
[[nodiscard]] qint64 send(Handle handle, const Slice *slices, int count);

// Sends the end of the stream once what is queued has gone.
void shutdownSending(Handle handle);
void close(Handle handle);
// Closes with a reset rather than an end, so that the peer cannot take what it got for all.
void reset(Handle handle);
// The same for a Qt socket's connection: a copy of it is reset once Qt has let go of it.
void reset(QTcpSocket &socket);

} // namespace RawSocket
