#include "common/termination.h"

#include <qt_windows.h>

#include <string>

namespace {

HANDLE g_handled = nullptr;
HANDLE g_stopEvent = nullptr;
HANDLE g_stopWait = nullptr;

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

// On a thread of the system's wait pool, once the stop event is set.
VOID CALLBACK stopRequested(PVOID, BOOLEAN)
{
    if (TerminationNotifier *notifier = TerminationNotifier::current()) {
        QMetaObject::invokeMethod(
            notifier,
            [notifier] { emit notifier->terminationRequested(QStringLiteral("stop event")); },
            Qt::QueuedConnection);
    }
}

} // namespace

void TerminationNotifier::uninstall()
{
    if (g_stopWait) {
        // Waits for a callback that runs already, which may still reach this notifier.
        UnregisterWaitEx(g_stopWait, INVALID_HANDLE_VALUE);
        g_stopWait = nullptr;
    }
    if (g_stopEvent) {
        CloseHandle(g_stopEvent);
        g_stopEvent = nullptr;
    }
    if (m_requests.testFlag(ConsoleEvents)) {
        SetEvent(g_handled); // the handler may now let the process end
        SetConsoleCtrlHandler(consoleHandler, FALSE);
    }
}

bool TerminationNotifier::install(QString *error)
{
    // Interrupt, Terminate and Hangup are Unix signals; Windows delivers none of them to us.
    m_installed = true;
    if (m_requests.testFlag(ConsoleEvents)) {
        g_handled = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (!SetConsoleCtrlHandler(consoleHandler, TRUE)) {
            *error = QStringLiteral("cannot install the console control handler");
            return false;
        }
    }
    if (m_requests.testFlag(StopEvent)) {
        const std::wstring name = stopEventName(qint64(GetCurrentProcessId())).toStdWString();
        // Its default security admits this user only. One that exists already was made by
        // someone else, who could then stop us at will.
        g_stopEvent = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
        if (g_stopEvent && GetLastError() == ERROR_ALREADY_EXISTS) {
            CloseHandle(g_stopEvent);
            g_stopEvent = nullptr;
            *error = QStringLiteral("the stop event of this process exists already");
            return false;
        }
        if (!g_stopEvent
            || !RegisterWaitForSingleObject(
                &g_stopWait, g_stopEvent, stopRequested, nullptr, INFINITE, WT_EXECUTEONLYONCE)) {
            *error = QStringLiteral("cannot wait for the stop event");
            return false;
        }
    }
    return true;
}

void TerminationNotifier::surviveClosedConsole() { }
