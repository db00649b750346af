#include "descriptor_limit.h"

#include <QtGlobal>

#include <climits>

#ifdef Q_OS_UNIX
#include <sys/resource.h>
#endif

namespace DescriptorLimit {

#ifdef Q_OS_UNIX
namespace {

int clamp(unsigned long long value)
{
    return value > unsigned(INT_MAX) ? INT_MAX : int(value);
}

} // namespace
#endif

int current()
{
#ifdef Q_OS_UNIX
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return -1;
    return clamp(limit.rlim_cur);
#else
    // Windows has no such per-process limit on sockets.
    return -1;
#endif
}

int raiseToHard()
{
#ifdef Q_OS_UNIX
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        // A refusal leaves the soft limit as it was; the budget then follows that one.
        (void)::setrlimit(RLIMIT_NOFILE, &limit);
    }
#endif
    return current();
}

int socketBudget(int reserve)
{
    const int limit = current();
    if (limit < 0)
        return -1;
    return qMax(0, limit - reserve);
}

} // namespace DescriptorLimit
