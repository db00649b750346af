#pragma once

#include <QHostAddress>
#include <QString>
#include <chrono>
#include <memory>
#include <optional>

// One router protocol that maps a TCP port from the router's outside to this machine. Every call
// blocks (on the network, each within a few seconds): PortMapping runs them on its own thread.

struct MappedPort
{
    QHostAddress externalAddress; // null when the router would not say
    quint16 externalPort = 0;
    std::chrono::seconds lease {0}; // as granted; 0: until removed
};

class PortMapper
{
public:
    virtual ~PortMapper() = default;
    [[nodiscard]] virtual QString protocol() const = 0;
    // Maps TCP `localPort` of this machine, at the same external port where it is free; again for
    // a renewal. Without a mapping, nullopt and why in `problem`.
    virtual std::optional<MappedPort> map(
        quint16 localPort, std::chrono::seconds lease, QString *problem)
        = 0;
    // Removes what map() made, if anything.
    virtual void remove() = 0;
};

namespace PortMappers {
// The connected UPnP IGD that answers within `timeout`, or nullptr and why.
std::unique_ptr<PortMapper> findUpnpIgd(std::chrono::milliseconds timeout, QString *problem);
// The NAT-PMP gateway (the default route's) that answers within `timeout`, or nullptr and why.
std::unique_ptr<PortMapper> findNatPmp(std::chrono::milliseconds timeout, QString *problem);
} // namespace PortMappers

// Checks on what routers reply: outside input.
namespace RouterReply {
// An IPv4 address in dotted form within the first `capacity` bytes of `text`, or a null address.
[[nodiscard]] QHostAddress ipv4(const char *text, std::size_t capacity);
// Whether an address a router gives as its outside can be reached from the internet: not private,
// shared (carrier-grade NAT), loopback, link-local, documentation, benchmarking or multicast.
[[nodiscard]] bool isPublicLooking(const QHostAddress &address);
} // namespace RouterReply
