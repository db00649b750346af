#include "termination.h"

#include <QSocketNotifier>

#ifdef Q_OS_WIN
#include <qt_windows.h>
#else
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

TerminationNotifier *g_instance = nullptr;

#ifdef Q_OS_WIN

HANDLE g_handled = nullptr;

QString eventName(DWORD type)
{
    switch (type) {
    case CTRL_C_EVENT:
        return QStringLiteral("CTRL_C_EVENT");
    case CTRL_BREAK_EVENT:
        return QStringLiteral("CTRL_BREAK_EVENT");
    case CTRL_CLOSE_EVENT:
        return QStringLiteral("CTRL_CLOSE_EVENT");
    case CTRL_LOGOFF_EVENT:
        return QStringLiteral("CTRL_LOGOFF_EVENT");
    default:
        return QStringLiteral("CTRL_SHUTDOWN_EVENT");
    }
}

// Runs on a thread the system creates; the process ends when a close, log-off or shut-down
// handler returns, so wait (bounded) until the event loop has stopped the host service.
BOOL WINAPI consoleHandler(DWORD type)
{
    if (!g_instance)
        return FALSE;
    QMetaObject::invokeMethod(
        g_instance, [type] { emit g_instance->terminationRequested(eventName(type)); },
        Qt::QueuedConnection);
    if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT)
        WaitForSingleObject(g_handled, 4000);
    return TRUE;
}

#else

int g_pipe[2] = {-1, -1};

extern "C" void signalHandler(int number)
{
    const int saved = errno;
    const char byte = static_cast<char>(number);
    [[maybe_unused]] const auto written = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}

QString signalName(int number)
{
    return number == SIGTERM ? QStringLiteral("SIGTERM") : QStringLiteral("SIGINT");
}

#endif

} // namespace

TerminationNotifier::TerminationNotifier(QObject *parent)
    : QObject(parent)
{
    Q_ASSERT(!g_instance);
    g_instance = this;
}

TerminationNotifier::~TerminationNotifier()
{
#ifdef Q_OS_WIN
    if (g_handled)
        SetEvent(g_handled); // the handler may now let the process end
    SetConsoleCtrlHandler(consoleHandler, FALSE);
#else
    if (g_pipe[0] >= 0) {
        ::signal(SIGTERM, SIG_DFL);
        ::signal(SIGINT, SIG_DFL);
    }
#endif
    g_instance = nullptr;
}

bool TerminationNotifier::install(QString *error)
{
#ifdef Q_OS_WIN
    g_handled = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!SetConsoleCtrlHandler(consoleHandler, TRUE)) {
        *error = QStringLiteral("cannot install the console control handler");
        return false;
    }
    return true;
#else
    // Self-pipe: the handler only writes a byte; the event loop does the rest.
    if (::pipe(g_pipe) != 0) {
        *error = QStringLiteral("cannot create the signal pipe: ")
            + QString::fromLocal8Bit(strerror(errno));
        return false;
    }
    for (const int fd : g_pipe) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    m_notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] {
        char byte = 0;
        while (::read(g_pipe[0], &byte, 1) == 1)
            deliver(byte);
    });
    // The console may be a pipe whose reader is gone; a line written then must not end us.
    ::signal(SIGPIPE, SIG_IGN);
    struct sigaction action = {};
    action.sa_handler = signalHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGTERM, &action, nullptr) != 0 || ::sigaction(SIGINT, &action, nullptr) != 0) {
        *error = QStringLiteral("cannot install the signal handlers");
        return false;
    }
    return true;
#endif
}

void TerminationNotifier::deliver(int id)
{
#ifdef Q_OS_WIN
    Q_UNUSED(id);
#else
    emit terminationRequested(signalName(id));
#endif
}
