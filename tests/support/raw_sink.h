#pragma once

// Reads the connection it accepts itself, to tell a reset from an end: Qt reports both alike.
// POSIX only, as the tests that use it.

#include <QSocketNotifier>
#include <QTcpServer>

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

class RawSink : public QTcpServer
{
public:
    QByteArray received;
    int endedBy = -1; // 0 for an end, else the error
    RawSink() { listen(QHostAddress::LocalHost); }
    ~RawSink() override
    {
        m_notifier.reset();
        if (m_fd >= 0)
            ::close(m_fd);
    }

protected:
    void incomingConnection(qintptr fd) override
    {
        m_fd = int(fd);
        ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
        m_notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        connect(m_notifier.get(), &QSocketNotifier::activated, this, [this] {
            char buffer[65536];
            for (;;) {
                const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
                if (n > 0) {
                    received.append(buffer, n);
                    continue;
                }
                if (n < 0 && (errno == EAGAIN || errno == EINTR))
                    return;
                endedBy = n == 0 ? 0 : errno;
                m_notifier->setEnabled(false);
                return;
            }
        });
    }

private:
    int m_fd = -1;
    std::unique_ptr<QSocketNotifier> m_notifier;
};
