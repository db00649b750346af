/*
 * Starts, stops and tracks the backend process, and ends the app. A start renews the control
 * access, kills running backends, announces that this step is over and then goes on to the launch;
 * code that must not talk to an old backend waits for that announcement. The step reached and the
 * handle of the launched process are shared at file scope. Exit stops the backend and runs the
 * flush hooks before ending the process, while the lifecycle part passes the application's window
 * and state signals to an observer.
 */
#include "process/tunnel_process.h"

#include "api/control_access.h"
#include "common/console.h"
#include "platform/stores/shutdown.h"

#include <QCoreApplication>
#include <QCoroSignal>
#include <QDeadlineTimer>
#include <QGuiApplication>

#include <cstdio>
#include <cstdlib>

namespace {

// Only Running makes killStepEnded() wait; before a first start and after the kill step it
// completes at once.
enum class KillStep { Idle, Running, Ended };
KillStep killStep = KillStep::Idle;

std::optional<QString> &searchDirOverride()
{
    static std::optional<QString> dir;
    return dir;
}

// The backend this run started; set by a successful launch, cleared by the stop.
std::optional<ProcessControl::ProcessHandle> backendProcess;

QCoro::Task<void> killExistingProcess()
{
    // A failed kill is logged and goes no further. If it escaped, the step would stay Running, the
    // launch would be skipped and those waiting for the signal would not resume.
    try {
        QCoro::Task<void> killing = ProcessControl::killByImageName(TunnelProcess::kExecutable);
        co_await killing;
    } catch (...) {
        Console::line(QStringLiteral("Unable to kill existing process: ")
            + failureText(std::current_exception()));
    }
}

QCoro::Task<void> launchBackendProcess()
{
    const QString &executable = TunnelProcess::kExecutable;
    if (backendProcess)
        co_return;
    try {
        const QString dir = searchDirOverride().value_or(QCoreApplication::applicationDirPath());
        const std::optional<QString> path = ProcessControl::locateProgram(executable, dir);
        if (!path) {
            // Thrown to reach the catch below, so that a missing program and a failed start are
            // reported in the same way.
            throw ProcessControl::ProcessError(
                QStringLiteral("No such file: %1 is neither in %2 nor on PATH")
                    .arg(executable, dir.isEmpty() ? QStringLiteral("the app's directory") : dir));
        }
        // In its environment, not on its command line, which every user can read.
        backendProcess
            = ProcessControl::startDetached(*path, {}, ControlAccess::backendEnvironment());
    } catch (...) {
        Console::line(QStringLiteral("Failed to start VantorelleBackend.exe: ")
            + failureText(std::current_exception()));
    }
}

} // namespace

TunnelProcessEvents &TunnelProcessEvents::instance()
{
    static TunnelProcessEvents events;
    return events;
}

QCoro::Task<void> TunnelProcess::startBackendProcess()
{
    // Before the first wait, so that the status probe sent meanwhile carries it too.
    ControlAccess::renew();
    // A QCoro task runs at once up to its first suspension, so a killStepEnded() called right
    // after the start already sees Running.
    killStep = KillStep::Running;
    QCoro::Task<void> killing = killExistingProcess();
    co_await killing;
    // Set before the signal: code resumed by it may call killStepEnded() again and would otherwise
    // wait for a signal already sent.
    killStep = KillStep::Ended;
    emit TunnelProcessEvents::instance().killStepEnded();
    QCoro::Task<void> launching = launchBackendProcess();
    co_await launching;
}

void TunnelProcess::stopBackendProcess()
{
    if (!backendProcess)
        return;
    ProcessControl::terminate(*backendProcess);
    // The handle is dropped without waiting for the process to end, so a second stop does nothing
    // and backendPid() is empty from here on.
    backendProcess.reset();
}

void TunnelProcess::exitApp() noexcept
{
    // The function is noexcept: an exception leaving it would call std::terminate instead of
    // ending with code 0.
    try {
        stopBackendProcess();
        // The preference store writes only on sync, and credential writes run in the
        // background: both would be lost by ending at once.
        Shutdown::runFlushHooks(QDeadlineTimer(2000));
    } catch (...) {
        Console::line(QStringLiteral("Unable to flush before exit: ")
            + failureText(std::current_exception()));
    }
    // Static destructors would tear the registry's objects down under a live application
    // and QML engine; everything that must persist has been written above.
    std::fflush(nullptr);
    // _Exit runs no destructors or atexit handlers and need not flush C streams, hence the fflush
    // before it.
    std::_Exit(0);
}

QCoro::Task<void> TunnelProcess::killStepEnded()
{
    // Nothing else runs on this thread between the check and the wait, so the signal cannot slip
    // past in between.
    if (killStep != KillStep::Running)
        co_return;
    auto ended = qCoro(&TunnelProcessEvents::instance(), &TunnelProcessEvents::killStepEnded);
    co_await ended;
}

std::optional<qint64> TunnelProcess::backendPid()
{
    if (!backendProcess)
        return std::nullopt;
    return backendProcess->pid;
}

void TunnelProcess::setSearchDirForTesting(std::optional<QString> dir)
{
    searchDirOverride() = std::move(dir);
}

LifecycleEventHandler::LifecycleEventHandler(std::function<void()> onDetached, QObject *parent)
    : QObject(parent)
    , m_onDetached(std::move(onDetached))
{ }

void LifecycleEventHandler::didChangeAppLifecycleState(AppLifecycleState state)
{
    if (state != AppLifecycleState::Detached || !m_onDetached)
        return;
    // This runs inside a signal delivery, and Qt does not support exceptions passing through its
    // signal and slot code.
    try {
        m_onDetached();
    } catch (...) {
        Console::line(failureText(std::current_exception()));
    }
}

void AppLifecycle::addObserver(LifecycleEventHandler *observer)
{
    // Done before the type check, so the observer has an owner even when the application has no
    // GUI.
    observer->setParent(QCoreApplication::instance());
    auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
    if (!app)
        return; // no windows, so never detached from one
    // The observer is also the context object, so the connection ends with it and the captured
    // pointer is not used after its death.
    QObject::connect(app, &QGuiApplication::lastWindowClosed, observer,
        [observer] { observer->didChangeAppLifecycleState(AppLifecycleState::Detached); });
    QObject::connect(app, &QGuiApplication::applicationStateChanged, observer,
        [observer](Qt::ApplicationState state) {
            // Suspended is passed on as Paused; Detached has no counterpart here and comes from
            // the last window closing.
            switch (state) {
            case Qt::ApplicationActive:
                observer->didChangeAppLifecycleState(AppLifecycleState::Resumed);
                break;
            case Qt::ApplicationInactive:
                observer->didChangeAppLifecycleState(AppLifecycleState::Inactive);
                break;
            case Qt::ApplicationHidden:
                observer->didChangeAppLifecycleState(AppLifecycleState::Hidden);
                break;
            case Qt::ApplicationSuspended:
                observer->didChangeAppLifecycleState(AppLifecycleState::Paused);
                break;
            }
        });
}
