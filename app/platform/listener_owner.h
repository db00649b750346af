#pragma once

#include <QString>

// Who holds the TCP listener that a connection to a loopback port reaches, so that the app
// sends nothing to another user's program that took the port before its backend did.
namespace ListenerOwner {

struct Finding
{
    enum class Kind {
        Nothing, // nothing listens there: a connection is refused, nothing reaches anyone
        Own, // this user's
        Foreign, // another user's
        Unknown, // the system could not be asked
    };
    Kind kind = Kind::Unknown;
    // Foreign: who holds it ("uid 65534 (nobody)", "DOMAIN\\user"); Unknown: why not known.
    QString detail;
};

// Every listener on the port bound to a loopback or wildcard address counts (on Linux from
// /proc/net/tcp and tcp6, and where readable the process holding it; on Windows from the
// listener table and the owning process's user); one that is not this user's makes it Foreign.
[[nodiscard]] Finding ofLoopbackPort(quint16 port);

} // namespace ListenerOwner
