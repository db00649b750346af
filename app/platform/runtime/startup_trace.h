#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <atomic>

class QQuickWindow;

// Start-up timing on request. With VANTORELLE_STARTUP_TRACE=1 in the environment, each mark
// writes one line to standard error once the frame it waits for has been swapped:
//   startup-trace <mark> <steady clock in microseconds>
// The steady clock is CLOCK_MONOTONIC on Linux, so a benchmark that reads that clock just
// before it starts the process gets the time to each frame, the loading before main included.
// Without the variable nothing is connected and nothing is written.
namespace StartupTrace {

[[nodiscard]] bool enabled();

// Marks the first frame swapped after the next scene-graph sync, the first that can show
// what exists in the scene now.
void markNextFrame(QQuickWindow *window, const QString &mark);

// Follows a StackView: each page that becomes current is marked as "page:<objectName>" on
// its first frame, and as "settled:<objectName>" on the first frame after its transition.
void followPages(QQuickWindow *window, QObject *stackView);

} // namespace StartupTrace

// One mark in flight; lives until the window goes, as the render thread may still signal it.
class StartupTraceFrameMark : public QObject
{
    Q_OBJECT

public:
    StartupTraceFrameMark(QQuickWindow *window, QString mark);

private:
    void onSync();
    void onSwapped();

    QByteArray m_mark;
    std::atomic<bool> m_synced {false};
    std::atomic<bool> m_done {false};
};

class StartupTracePageFollower : public QObject
{
    Q_OBJECT

public:
    StartupTracePageFollower(QQuickWindow *window, QObject *stackView);

private slots:
    void onCurrentItemChanged();
    void onBusyChanged();

private:
    QPointer<QQuickWindow> m_window;
    QPointer<QObject> m_stackView;
    QString m_settling; // the page whose transition is awaited
};
