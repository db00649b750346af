#pragma once

#include <QString>
#include <QtGlobal>

// Whose is the other end of a TCP connection made to our loopback listener? On this machine
// every user can reach 127.0.0.1, and whoever reaches the listener enters the host with this
// user's pairing code.
namespace LocalPeer {
// Empty when the connected socket `descriptor` (accepted by us) comes from a socket of this
// user on this machine; else why it is refused. Fails closed: an end that cannot be looked up
// is refused.
[[nodiscard]] QString refusal(qintptr descriptor);
} // namespace LocalPeer
