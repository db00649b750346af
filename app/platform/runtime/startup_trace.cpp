#include "platform/runtime/startup_trace.h"

#include <QQmlProperty>
#include <QQuickWindow>

#include <chrono>
#include <cstdio>

bool StartupTrace::enabled()
{
    static const bool on = qEnvironmentVariableIntValue("VANTORELLE_STARTUP_TRACE") == 1;
    return on;
}

void StartupTrace::markNextFrame(QQuickWindow *window, const QString &mark)
{
    if (enabled() && window)
        new StartupTraceFrameMark(window, mark);
}

void StartupTrace::followPages(QQuickWindow *window, QObject *stackView)
{
    if (enabled() && window && stackView)
        new StartupTracePageFollower(window, stackView);
}

StartupTraceFrameMark::StartupTraceFrameMark(QQuickWindow *window, QString mark)
    : QObject(window)
    , m_mark(mark.toUtf8())
{
    // Direct: with the threaded render loop both come from the render thread. A sync that
    // starts after this point holds everything the GUI thread has built so far.
    connect(window, &QQuickWindow::beforeSynchronizing, this, &StartupTraceFrameMark::onSync,
        Qt::DirectConnection);
    connect(window, &QQuickWindow::frameSwapped, this, &StartupTraceFrameMark::onSwapped,
        Qt::DirectConnection);
}

void StartupTraceFrameMark::onSync()
{
    m_synced.store(true);
}

void StartupTraceFrameMark::onSwapped()
{
    if (!m_synced.load() || m_done.exchange(true))
        return;
    const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    std::fprintf(stderr, "startup-trace %s %lld\n", m_mark.constData(), (long long)now.count());
    std::fflush(stderr);
}

StartupTracePageFollower::StartupTracePageFollower(QQuickWindow *window, QObject *stackView)
    : QObject(window)
    , m_window(window)
    , m_stackView(stackView)
{
    QQmlProperty(stackView, QStringLiteral("currentItem"))
        .connectNotifySignal(this, SLOT(onCurrentItemChanged()));
    QQmlProperty(stackView, QStringLiteral("busy"))
        .connectNotifySignal(this, SLOT(onBusyChanged()));
    onCurrentItemChanged();
}

void StartupTracePageFollower::onCurrentItemChanged()
{
    QObject *page = m_stackView ? m_stackView->property("currentItem").value<QObject *>() : nullptr;
    if (!page)
        return;
    m_settling = page->objectName();
    StartupTrace::markNextFrame(m_window, QStringLiteral("page:") + m_settling);
    // The stack may turn busy only after the page has become current: look once the
    // transition has had its chance to start.
    QMetaObject::invokeMethod(this, &StartupTracePageFollower::onBusyChanged, Qt::QueuedConnection);
}

void StartupTracePageFollower::onBusyChanged()
{
    if (m_settling.isEmpty() || !m_stackView || m_stackView->property("busy").toBool())
        return;
    StartupTrace::markNextFrame(m_window, QStringLiteral("settled:") + m_settling);
    m_settling.clear();
}
