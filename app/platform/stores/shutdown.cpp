/*
 * Keeps the hooks in an append-only list built on first use; the deadline is a fixed instant, so
 * time one hook spends is gone for the next.
 */
#include "shutdown.h"

#include <QList>

namespace {
QList<Shutdown::FlushHook> &hooks()
{
    static QList<Shutdown::FlushHook> list;
    return list;
}
} // namespace

void Shutdown::addFlushHook(FlushHook hook)
{
    hooks().append(std::move(hook));
}

void Shutdown::runFlushHooks(QDeadlineTimer deadline)
{
    for (const FlushHook &hook : hooks())
        hook(deadline);
}
