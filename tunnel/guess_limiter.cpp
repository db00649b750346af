#include "guess_limiter.h"

QString GuessLimiter::key(const QHostAddress &address)
{
    bool mapped = false;
    const quint32 v4 = address.toIPv4Address(&mapped);
    if (mapped) {
        if ((v4 >> 24) == 127)
            return QStringLiteral("loopback");
        return QHostAddress(v4).toString();
    }
    if (address.isLoopback())
        return QStringLiteral("loopback");
    // Without the scope, so one interface's link-local address cannot pose as several.
    QHostAddress plain = address;
    plain.setScopeId(QString());
    return plain.toString();
}

void GuessLimiter::prune(Attempts &a, qint64 now) const
{
    a.failures.removeIf([&](qint64 t) { return now - t >= m_limits.failureWindowMs; });
}

bool GuessLimiter::isBlocked(const QString &key, qint64 now)
{
    const auto it = m_attempts.constFind(key);
    return it != m_attempts.cend() && it->blockedUntil > now;
}

qint64 GuessLimiter::globalWaitMs(qint64 now)
{
    while (!m_recentFailures.isEmpty()
        && now - m_recentFailures.constFirst() >= m_limits.failureWindowMs)
        m_recentFailures.removeFirst();
    if (m_recentFailures.size() < m_limits.globalFailures)
        return 0;
    // The check may run once enough of the oldest failures have left the window.
    const qint64 frees = m_recentFailures.at(m_recentFailures.size() - m_limits.globalFailures)
        + m_limits.failureWindowMs;
    return std::max<qint64>(1, frees - now);
}

bool GuessLimiter::recordFailure(const QString &key, qint64 now)
{
    m_recentFailures.append(now);
    Attempts &a = m_attempts[key];
    prune(a, now);
    a.failures.append(now);
    if (a.failures.size() >= m_limits.maxFailures && a.blockedUntil <= now) {
        a.blockedUntil = now + m_limits.blockMs;
        a.failures.clear();
        return true;
    }
    return false;
}

bool GuessLimiter::admitPending(const QString &key)
{
    if (m_pendingTotal >= m_limits.maxPending)
        return false;
    int &n = m_pending[key];
    if (n >= m_limits.maxPendingPerAddress) {
        if (n == 0)
            m_pending.remove(key);
        return false;
    }
    ++n;
    ++m_pendingTotal;
    return true;
}

void GuessLimiter::releasePending(const QString &key)
{
    const auto it = m_pending.find(key);
    if (it == m_pending.end())
        return;
    --m_pendingTotal;
    if (--*it <= 0)
        m_pending.erase(it);
}

void GuessLimiter::forgetExpired(qint64 now)
{
    for (auto it = m_attempts.begin(); it != m_attempts.end();) {
        prune(*it, now);
        if (it->failures.isEmpty() && it->blockedUntil <= now)
            it = m_attempts.erase(it);
        else
            ++it;
    }
    (void)globalWaitMs(now);
}
