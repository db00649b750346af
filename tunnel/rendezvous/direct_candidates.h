#pragma once

#include "rendezvous/rendezvous_record.h"

#include <QList>
#include <QNetworkInterface>

// The addresses at which the host itself may be reached on `port`, for its rendezvous record:
// the IPv4 addresses of its up interfaces (private, shared and global alike: a client on the
// same LAN or behind the same carrier can use them) and its global IPv6 addresses. Loopback,
// link-local and IPv6 unique-local addresses are left out. Addresses with a lifetime (DHCP,
// SLAAC, privacy ones) stay in: a publisher given a record source asks again at every refresh.
namespace DirectCandidates {

[[nodiscard]] QList<RendezvousEndpoint> forPort(quint16 port);
// The choice made for the given interfaces, for tests.
[[nodiscard]] QList<RendezvousEndpoint> choose(
    const QList<QNetworkInterface> &interfaces, quint16 port);
// Whether one address, as an interface holds it, is published.
[[nodiscard]] bool isCandidate(const QNetworkAddressEntry &entry);

} // namespace DirectCandidates
