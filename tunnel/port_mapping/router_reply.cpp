/*
 * Checks text and addresses that come from routers. ipv4() accepts strict dotted IPv4 text and
 * gives a null address for the rest; isPublicLooking() compares an address with a list of reserved
 * ranges.
 */
#include "port_mapping/port_mapper.h"

#include <QList>
#include <QPair>
#include <cstring>

namespace RouterReply {

QHostAddress ipv4(const char *text, std::size_t capacity)
{
    if (text == nullptr)
        return {};
    const std::size_t length = ::strnlen(text, capacity);
    if (length == 0 || length == capacity || length > 15)
        return {};
    const QString dotted = QString::fromLatin1(text, qsizetype(length));
    for (const QChar c : dotted) {
        if (c != QLatin1Char('.') && !c.isDigit())
            return {};
    }
    // Four parts: no shorthand such as 10.1 for 10.0.0.1.
    if (dotted.count(QLatin1Char('.')) != 3)
        return {};
    QHostAddress address;
    if (!address.setAddress(dotted) || address.protocol() != QAbstractSocket::IPv4Protocol)
        return {};
    return address;
}

bool isPublicLooking(const QHostAddress &address)
{
    // Null and IPv6 addresses end here as not public.
    if (address.protocol() != QAbstractSocket::IPv4Protocol)
        return false;
    static const char *const notPublic[] = {"0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10",
        "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12", "192.0.0.0/24", "192.0.2.0/24",
        "192.168.0.0/16", "198.18.0.0/15", "198.51.100.0/24", "203.0.113.0/24", "224.0.0.0/3"};
    for (const char *subnet : notPublic) {
        if (address.isInSubnet(QHostAddress::parseSubnet(QLatin1String(subnet))))
            return false;
    }
    return true;
}

} // namespace RouterReply
