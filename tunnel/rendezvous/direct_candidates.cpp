#include "rendezvous/direct_candidates.h"

namespace DirectCandidates {

bool isCandidate(const QNetworkAddressEntry &entry)
{
    const QHostAddress address = entry.ip();
    if (address.isNull() || address.isLoopback() || address.isLinkLocal() || address.isMulticast()
        || address.isBroadcast())
        return false;
    // 0.0.0.0 and :: as an interface's own address say nothing about where it is.
    if (address == QHostAddress::AnyIPv4 || address == QHostAddress::AnyIPv6)
        return false;
    if (address.protocol() == QAbstractSocket::IPv4Protocol)
        return true;
    if (address.protocol() != QAbstractSocket::IPv6Protocol)
        return false;
    // IPv4-mapped forms are published as IPv4 already; unique-local ones are of one site only.
    bool mapped = false;
    address.toIPv4Address(&mapped);
    return !mapped && !address.isUniqueLocalUnicast() && !address.isSiteLocal();
}

QList<RendezvousEndpoint> choose(const QList<QNetworkInterface> &interfaces, quint16 port)
{
    QList<RendezvousEndpoint> v4;
    QList<RendezvousEndpoint> v6;
    for (const QNetworkInterface &interface : interfaces) {
        const auto flags = interface.flags();
        if (!flags.testFlag(QNetworkInterface::IsUp)
            || !flags.testFlag(QNetworkInterface::IsRunning)
            || flags.testFlag(QNetworkInterface::IsLoopBack))
            continue;
        for (const QNetworkAddressEntry &entry : interface.addressEntries()) {
            if (!isCandidate(entry))
                continue;
            RendezvousEndpoint endpoint {entry.ip(), port};
            endpoint.address.setScopeId({});
            auto &list = endpoint.address.protocol() == QAbstractSocket::IPv4Protocol ? v4 : v6;
            if (!list.contains(endpoint))
                list.append(endpoint);
        }
    }
    // IPv4 first: a client on the host's LAN is the usual case for a direct path. The record
    // keeps room for the relayed address.
    QList<RendezvousEndpoint> all = v4 + v6;
    if (all.size() > RendezvousRecord::kMaxCandidates - 1)
        all.resize(RendezvousRecord::kMaxCandidates - 1);
    return all;
}

QList<RendezvousEndpoint> forPort(quint16 port)
{
    return choose(QNetworkInterface::allInterfaces(), port);
}

} // namespace DirectCandidates
