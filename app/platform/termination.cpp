/*
 * Turns termination signals into event-loop calls: the signal handler writes a byte to a pipe, and
 * a socket notifier on the read end calls the given handler. Pipe and signal handlers are set up
 * on the first successful call and reused by later ones.
 */
#include "termination.h"

#include <QtGlobal>

#ifndef Q_OS_WIN
#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {
#ifndef Q_OS_WIN
int g_pipe[2] = {-1, -1};

// Only async-signal-safe work here: the event loop does the rest.
extern "C" void onSignal(int)
{
    // write() may change errno, which the interrupted code may be about to read.
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}
#endif
} // namespace

void Termination::onRequest(QObject *context, std::function<void()> handler)
{
#ifdef Q_OS_WIN
    Q_UNUSED(context);
    Q_UNUSED(handler);
#else
    if (g_pipe[0] < 0) {
        if (::pipe(g_pipe) != 0) {
            qWarning("cannot create the signal pipe; termination signals end the app at once");
            return;
        }
        // Non-blocking, so that a full pipe cannot hang the signal handler and the reading loop
        // below ends once the pipe is empty.
        for (const int fd : g_pipe) {
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        }
        struct sigaction action = {};
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (const int number : {SIGTERM, SIGINT, SIGHUP})
            ::sigaction(number, &action, nullptr);
    }
    auto *notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, context);
    QObject::connect(notifier, &QSocketNotifier::activated, context, [handler] {
        char byte = 0;
        bool requested = false;
        // Empties the pipe, so signals that pile up before this turn lead to one call: two bytes
        // read, one handler().
        while (::read(g_pipe[0], &byte, 1) == 1)
            requested = true;
        if (requested)
            handler();
    });
#endif
}
