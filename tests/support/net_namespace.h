#pragma once

// A private network namespace for the calling thread (and the processes it starts from then on),
// with its loopback up, left again when the object goes: tests that need ports other users or
// other tests must not see, or a listener of another user on a fixed port. Needs root.

#include <QString>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

class NetNamespace
{
public:
    NetNamespace()
    {
        m_previous = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        if (m_previous < 0 || ::unshare(CLONE_NEWNET) != 0) {
            m_error = QStringLiteral("cannot enter a network namespace: ")
                + QString::fromLocal8Bit(std::strerror(errno));
            return;
        }
        m_entered = true;
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq request {};
        std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
        if (fd < 0 || ::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
            m_error = QStringLiteral("cannot read the loopback's flags");
        } else {
            request.ifr_flags |= IFF_UP | IFF_RUNNING;
            if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0)
                m_error = QStringLiteral("cannot bring the loopback up");
        }
        if (fd >= 0)
            ::close(fd);
    }
    ~NetNamespace()
    {
        if (m_entered)
            ::setns(m_previous, CLONE_NEWNET);
        if (m_previous >= 0)
            ::close(m_previous);
    }
    NetNamespace(const NetNamespace &) = delete;
    NetNamespace &operator=(const NetNamespace &) = delete;

    [[nodiscard]] bool isReady() const { return m_entered && m_error.isEmpty(); }
    [[nodiscard]] const QString &error() const { return m_error; }

private:
    int m_previous = -1;
    bool m_entered = false;
    QString m_error;
};
