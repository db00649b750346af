#include "common/termination.h"

#include <qt_windows.h>

namespace {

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
// handler returns, so wait (bounded) until the event loop has done its part and destroyed us.
BOOL WINAPI consoleHandler(DWORD type)
{
    TerminationNotifier *notifier = TerminationNotifier::current();
    if (!notifier)
        return FALSE;
    QMetaObject::invokeMethod(
        notifier, [notifier, type] { emit notifier->terminationRequested(eventName(type)); },
        Qt::QueuedConnection);
    if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT)
        WaitForSingleObject(g_handled, 4000);
    return TRUE;
}

} // namespace

void TerminationNotifier::uninstall()
{
    SetEvent(g_handled); // the handler may now let the process end
    SetConsoleCtrlHandler(consoleHandler, FALSE);
}

bool TerminationNotifier::install(QString *error)
{
    // Interrupt, Terminate and Hangup are Unix signals; Windows delivers none of them to us.
    if (!m_requests.testFlag(ConsoleEvents))
        return true;
    g_handled = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_installed = true;
    if (!SetConsoleCtrlHandler(consoleHandler, TRUE)) {
        *error = QStringLiteral("cannot install the console control handler");
        return false;
    }
    return true;
}

void TerminationNotifier::surviveClosedConsole() { }
