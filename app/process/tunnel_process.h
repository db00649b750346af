#pragma once

#include "platform/processes/process_control.h"

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <optional>

// Replaces a running backend by a fresh one and ends the one this run started.
// Holds static operations only; every failure goes to the console, none to the caller.
class TunnelProcess
{
public:
    static inline const QString kExecutable = QStringLiteral("VantorelleBackend.exe");

    TunnelProcess() = delete;

    // Kills every running backend of the current user, then launches a fresh one.
    static QCoro::Task<void> startBackendProcess();

    // Asks the backend this run started to end, without waiting; nothing when there is none.
    static void stopBackendProcess();

    // Ends the backend, lets pending settings and secrets reach the disk (2 s at most),
    // then ends this process with exit code 0.
    [[noreturn]] static void exitApp() noexcept;

    // Completes once the kill step of a start in progress has ended, at once when none is
    // in progress: a backend left from an earlier run must not answer what the fresh one is asked.
    static QCoro::Task<void> killStepEnded();

    [[nodiscard]] static std::optional<qint64> backendPid();

    // Where the backend is looked for first; the app's own directory unless set here.
    static void setSearchDirForTesting(std::optional<QString> dir);
};

// Tells when the kill step of a start has ended.
class TunnelProcessEvents : public QObject
{
    Q_OBJECT

public:
    static TunnelProcessEvents &instance();

signals:
    void killStepEnded();
};

// What QML calls: TunnelProcess.exitApp().
class TunnelProcessQml : public QObject
{
    Q_OBJECT
    QML_NAMED_ELEMENT(TunnelProcess)
    QML_SINGLETON

public:
    using QObject::QObject;
    Q_INVOKABLE void exitApp() { TunnelProcess::exitApp(); }
};

// The application's lifecycle states, as its observers see them.
enum class AppLifecycleState { Resumed, Inactive, Hidden, Paused, Detached };

// Runs onDetached when the application is detached from its window; ignores every other state.
class LifecycleEventHandler : public QObject
{
    Q_OBJECT

public:
    explicit LifecycleEventHandler(std::function<void()> onDetached, QObject *parent = nullptr);

    void didChangeAppLifecycleState(AppLifecycleState state);

private:
    std::function<void()> m_onDetached;
};

namespace AppLifecycle {

// The application owns the observer from here on and tells it every change of state; the
// last window closing is the detached state.
void addObserver(LifecycleEventHandler *observer);

} // namespace AppLifecycle
