/*
 * Turns Unix signals into Qt signals through one pipe that the whole process shares. install()
 * makes the pipe if there is none yet, watches its read end and then points the wanted signals at
 * onSignal(), which writes the signal's number as one byte. The event loop later reads that byte
 * and emits the matching name, outside the signal handler. uninstall() restores the default
 * actions but leaves the pipe open.
 */
#include "common/termination.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

int g_pipe[2] = {-1, -1};

struct Listened
{
    TerminationNotifier::Request request;
    int number;
    const char *name;
};

constexpr Listened kSignals[] = {
    {TerminationNotifier::Interrupt, SIGINT, "SIGINT"},
    {TerminationNotifier::Terminate, SIGTERM, "SIGTERM"},
    {TerminationNotifier::Hangup, SIGHUP, "SIGHUP"},
};

// Self-pipe: the handler only writes a byte (async-signal-safe); the event loop does the rest.
extern "C" void onSignal(int number)
{
    // The interrupted code may be about to read errno, which write() can change.
    const int saved = errno;
    const char byte = static_cast<char>(number);
    [[maybe_unused]] const auto written = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}

QString signalName(int number)
{
    for (const Listened &s : kSignals) {
        if (s.number == number)
            return QLatin1String(s.name);
    }
    return QStringLiteral("signal %1").arg(number);
}

} // namespace

void TerminationNotifier::uninstall()
{
    for (const Listened &s : kSignals) {
        if (m_requests.testFlag(s.request))
            ::signal(s.number, SIG_DFL);
    }
}

bool TerminationNotifier::install(QString *error)
{
    // One pipe for the process's lifetime: a handler may still write to it after we are gone.
    if (g_pipe[0] < 0) {
        if (::pipe(g_pipe) != 0) {
            *error = QStringLiteral("cannot create the signal pipe: ")
                + QString::fromLocal8Bit(strerror(errno));
            return false;
        }
        // Non-blocking at both ends: a full pipe drops the byte instead of hanging the handler,
        // and the read loop below stops at an empty pipe instead of freezing the event loop.
        for (const int fd : g_pipe) {
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        }
    }
    m_notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] {
        char byte = 0;
        while (::read(g_pipe[0], &byte, 1) == 1)
            emit terminationRequested(signalName(byte));
    });
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    // Set before the loop, so a failure partway still counts as installed.
    m_installed = true;
    for (const Listened &s : kSignals) {
        if (m_requests.testFlag(s.request) && ::sigaction(s.number, &action, nullptr) != 0) {
            *error = QStringLiteral("cannot install the signal handlers");
            return false;
        }
    }
    return true;
}

void TerminationNotifier::surviveClosedConsole()
{
    ::signal(SIGPIPE, SIG_IGN);
}
