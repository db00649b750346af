/*
 * Keeps a process-wide pointer to the live notifier, from its construction until its destruction.
 */
#include "common/termination.h"

namespace {
TerminationNotifier *g_current = nullptr;
} // namespace

TerminationNotifier::TerminationNotifier(Requests requests, QObject *parent)
    : QObject(parent)
    , m_requests(requests)
{
    Q_ASSERT(!g_current);
    g_current = this;
}

TerminationNotifier::~TerminationNotifier()
{
    // Uninstalls before the pointer is cleared, so current() still returns this object meanwhile.
    if (m_installed)
        uninstall();
    g_current = nullptr;
}

QString TerminationNotifier::stopEventName(qint64 pid)
{
    return QStringLiteral("Local\\VantorelleBackend.stop.%1").arg(pid);
}

TerminationNotifier *TerminationNotifier::current()
{
    return g_current;
}
