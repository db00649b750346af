#include "local_peer.h"

#include <QByteArray>

#include <cerrno>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// The kernel's record of the socket at the other end, found by its four-tuple through
// sock_diag: who made it, and whether a process still holds it (an inode).
struct Owner
{
    uid_t uid = 0;
    unsigned inode = 0;
    unsigned state = 0;
};

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Fills a sock_diag address from a socket address of the same family.
void copyAddress(const sockaddr_storage &from, __be32 *to, __be16 *port)
{
    if (from.ss_family == AF_INET) {
        const auto &a = reinterpret_cast<const sockaddr_in &>(from);
        std::memcpy(to, &a.sin_addr, sizeof a.sin_addr);
        *port = a.sin_port;
    } else {
        const auto &a = reinterpret_cast<const sockaddr_in6 &>(from);
        std::memcpy(to, &a.sin6_addr, sizeof a.sin6_addr);
        *port = a.sin6_port;
    }
}

// The socket whose own end is `peer` and whose other end is `ours`.
bool lookUp(const sockaddr_storage &peer, const sockaddr_storage &ours, Owner *owner, QString *why)
{
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) {
        *why = QStringLiteral("cannot ask the kernel who made it: %1").arg(errnoText(errno));
        return false;
    }
    struct
    {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message {};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = quint8(peer.ss_family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0U;
    copyAddress(peer, message.request.id.idiag_src, &message.request.id.idiag_sport);
    copyAddress(ours, message.request.id.idiag_dst, &message.request.id.idiag_dport);
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel {};
    kernel.nl_family = AF_NETLINK;
    bool found = false;
    if (::sendto(
            fd, &message, sizeof message, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel)
        < 0) {
        *why = QStringLiteral("cannot ask the kernel who made it: %1").arg(errnoText(errno));
    } else {
        alignas(nlmsghdr) char buffer[8192];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        const auto *reply = reinterpret_cast<const nlmsghdr *>(buffer);
        if (n < 0) {
            *why = QStringLiteral("cannot ask the kernel who made it: %1").arg(errnoText(errno));
        } else if (!NLMSG_OK(reply, size_t(n))) {
            *why = QStringLiteral("the kernel's answer about it is unreadable");
        } else if (reply->nlmsg_type == NLMSG_ERROR) {
            const auto *error = static_cast<const nlmsgerr *>(NLMSG_DATA(reply));
            *why = error->error == -ENOENT ? QStringLiteral("its socket is gone")
                                           : QStringLiteral("cannot ask the kernel who made it: %1")
                                                 .arg(errnoText(-error->error));
        } else if (reply->nlmsg_type != SOCK_DIAG_BY_FAMILY
            || reply->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            *why = QStringLiteral("the kernel's answer about it is unreadable");
        } else {
            const auto *record = static_cast<const inet_diag_msg *>(NLMSG_DATA(reply));
            // Only the socket asked for: not a listener or another one that shares a port.
            if (record->id.idiag_sport != message.request.id.idiag_sport
                || record->id.idiag_dport != message.request.id.idiag_dport
                || std::memcmp(record->id.idiag_src, message.request.id.idiag_src,
                       sizeof record->id.idiag_src)
                    != 0
                || std::memcmp(record->id.idiag_dst, message.request.id.idiag_dst,
                       sizeof record->id.idiag_dst)
                    != 0) {
                *why = QStringLiteral("its socket is gone");
            } else {
                owner->uid = record->idiag_uid;
                owner->inode = record->idiag_inode;
                owner->state = record->idiag_state;
                found = true;
            }
        }
    }
    ::close(fd);
    return found;
}
} // namespace

QString LocalPeer::refusal(qintptr descriptor)
{
    sockaddr_storage ours {}, peer {};
    socklen_t oursLength = sizeof ours, peerLength = sizeof peer;
    if (::getsockname(int(descriptor), reinterpret_cast<sockaddr *>(&ours), &oursLength) != 0
        || ::getpeername(int(descriptor), reinterpret_cast<sockaddr *>(&peer), &peerLength) != 0)
        return QStringLiteral("its address is unknown: %1").arg(errnoText(errno));
    if ((peer.ss_family != AF_INET && peer.ss_family != AF_INET6)
        || peer.ss_family != ours.ss_family)
        return QStringLiteral("it is not a TCP connection of this machine");
    Owner owner;
    QString why;
    if (!lookUp(peer, ours, &owner, &why))
        return why;
    // A socket no process holds any more (closed, or lingering in TIME_WAIT) is shown as
    // root's: it cannot be told apart from root's own, so it is refused too.
    if (owner.inode == 0 || owner.state == TCP_TIME_WAIT || owner.state == TCP_LISTEN)
        return QStringLiteral("its socket is no longer held by any process");
    if (owner.uid != ::geteuid())
        return QStringLiteral("it belongs to uid %1, not to this user (uid %2)")
            .arg(owner.uid)
            .arg(::geteuid());
    return {};
}
