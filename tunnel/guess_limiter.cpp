/*
 * Limits are kept as token buckets, failure lists and plain counters; time-based state catches up
 * from the `now` passed in, so no timer runs here. A code check asks globalWaitMs, calls
 * beginCheck, then ends in either checkPassed or recordFailure: both lower m_checking, but only a
 * pass returns its budget. admitPending and releasePending pair up in the same way for one Origin.
 * Attempts and hello turns stay in their tables until forgetExpired drops them.
 */
#include "guess_limiter.h"

#include <algorithm>
#include <cmath>

namespace {
// Float sums of rates may land a hair below a whole turn when it is due.
constexpr double kWhole = 1.0 - 1e-9;

// Clears whole bytes, so `bits` must be a multiple of 8: 48 keeps bytes 0 to 5, 64 keeps 0 to 7.
QString prefix(Q_IPV6ADDR bytes, int bits)
{
    for (int i = bits / 8; i < 16; ++i)
        bytes[i] = 0;
    return QHostAddress(bytes).toString() + QLatin1Char('/') + QString::number(bits);
}

// Rounds up so that nobody is called before the turn is due. `available` may be negative when
// turns were promised ahead: -1 at 0.064 per ms gives 32 ms.
qint64 msUntilWhole(double available, double perMs)
{
    return available >= kWhole ? 0 : qint64(std::ceil((1.0 - available) / perMs));
}
} // namespace

GuessLimiter::GuessLimiter(Limits limits)
    : m_limits(limits)
{
    // At least 2, so that a burst of 1 still leaves a refill rate above zero, by which
    // msUntilWhole divides. With 30, 5 and 60000 ms, 25 slots are spread over the window, one
    // every 2400 ms.
    const int global = std::max(2, m_limits.globalFailures);
    m_budgetMost = std::clamp(m_limits.globalBurst, 1, global - 1);
    m_budgetPerMs = (global - m_budgetMost) / double(std::max(1, m_limits.failureWindowMs));
    m_budget = m_budgetMost;
}

GuessLimiter::Origin GuessLimiter::origin(const QHostAddress &address)
{
    bool mapped = false;
    const quint32 v4 = address.toIPv4Address(&mapped);
    // Qt sets this flag for a plain IPv4 address too, so both forms get the same key.
    if (mapped) {
        if ((v4 >> 24) == 127)
            return {QStringLiteral("loopback"), QStringLiteral("loopback")};
        const QString text = QHostAddress(v4).toString();
        return {text, text};
    }
    if (address.isLoopback())
        return {QStringLiteral("loopback"), QStringLiteral("loopback")};
    if (address.protocol() != QAbstractSocket::IPv6Protocol)
        return {address.toString(), address.toString()};
    // By prefix and without the scope: the interface identifier is the holder's to choose.
    const Q_IPV6ADDR bytes = address.toIPv6Address();
    return {prefix(bytes, 64), prefix(bytes, 48)};
}

void GuessLimiter::prune(Attempts &a, qint64 now) const
{
    // A failure exactly failureWindowMs old has already expired.
    a.failures.removeIf([&](qint64 t) { return now - t >= m_limits.failureWindowMs; });
}

bool GuessLimiter::isBlocked(const QString &key, qint64 now)
{
    const auto it = m_attempts.constFind(key);
    return it != m_attempts.cend() && it->blockedUntil > now;
}

void GuessLimiter::refill(qint64 now)
{
    m_budget = std::min(m_budgetMost, m_budget + double(now - m_budgetAt) * m_budgetPerMs);
    m_budgetAt = now;
}

qint64 GuessLimiter::globalWaitMs(qint64 now)
{
    refill(now);
    return msUntilWhole(m_budget, m_budgetPerMs);
}

void GuessLimiter::beginCheck(qint64 now)
{
    refill(now);
    // Taken at the start, so checks running side by side cannot share a slot. The floor covers a
    // budget that kWhole accepted just below 1.
    m_budget = std::max(0.0, m_budget - 1.0);
    ++m_checking;
}

void GuessLimiter::checkPassed()
{
    // Capped, since refills during the check may have filled the bucket already.
    m_budget = std::min(m_budgetMost, m_budget + 1.0);
    m_checking = std::max(0, m_checking - 1);
}

bool GuessLimiter::spentOnFailures(qint64 now)
{
    refill(now);
    // With a most of 5 and two checks under way, 3 + 2 is 5: nothing failed. Once one fails, 3 + 1
    // falls short until the refill makes up for it.
    return m_budget + m_checking < m_budgetMost - 1e-9;
}

bool GuessLimiter::recordFailure(const QString &key, qint64 now)
{
    m_checking = std::max(0, m_checking - 1);
    Attempts &a = m_attempts[key];
    prune(a, now);
    a.failures.append(now);
    // Checks begun before a block may still fail during it; they neither extend it nor report a
    // second one.
    if (a.failures.size() >= m_limits.maxFailures && a.blockedUntil <= now) {
        a.blockedUntil = now + m_limits.blockMs;
        a.failures.clear();
        return true;
    }
    return false;
}

bool GuessLimiter::admitPending(const Origin &origin)
{
    // All caps are tested before any count changes, so a refusal must not be followed by
    // releasePending.
    if (m_pendingTotal >= m_limits.maxPending
        || m_pending.value(origin.address) >= m_limits.maxPendingPerAddress
        || m_networkPending.value(origin.network) >= m_limits.maxPendingPerNetwork)
        return false;
    ++m_pending[origin.address];
    ++m_networkPending[origin.network];
    ++m_pendingTotal;
    return true;
}

void GuessLimiter::releasePending(const Origin &origin)
{
    const auto it = m_pending.find(origin.address);
    if (it == m_pending.end())
        return;
    --m_pendingTotal;
    if (--*it <= 0)
        m_pending.erase(it);
    const auto network = m_networkPending.find(origin.network);
    if (network != m_networkPending.end() && --*network <= 0)
        m_networkPending.erase(network);
}

void GuessLimiter::refill(Turns &turns, double perMs, double most, qint64 now)
{
    turns.available = std::min(most, turns.available + double(now - turns.at) * perMs);
    turns.at = now;
}

qint64 GuessLimiter::helloWaitMs(const Origin &origin, qint64 now)
{
    const double perAddress = std::max(1, m_limits.hellosPerSecond);
    const double perNetwork = std::max(1, m_limits.hellosPerSecondPerNetwork);
    // A new entry has a whole second's worth.
    const auto entry
        = [now](QHash<QString, Turns> &table, const QString &key, double most) -> Turns & {
        auto it = table.find(key);
        if (it == table.end())
            it = table.insert(key, Turns {most, now});
        return *it;
    };
    Turns &address = entry(m_helloTurns, origin.address, perAddress);
    Turns &network = entry(m_networkHelloTurns, origin.network, perNetwork);
    refill(address, perAddress / 1000, perAddress, now);
    refill(network, perNetwork / 1000, perNetwork, now);
    const qint64 wait = std::max(msUntilWhole(address.available, perAddress / 1000),
        msUntilWhole(network.available, perNetwork / 1000));
    // A refused hello takes no turn, so it does not lengthen the wait of later ones.
    if (wait > m_limits.maxHelloWaitMs)
        return -1;
    // Taken now, though used later: the next one waits for the turn after.
    address.available -= 1;
    // Both may go below zero: at 64 a second, the 65th hello at one instant finds 0, waits 16 ms
    // and leaves -1.
    network.available -= 1;
    return wait;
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
    const auto forgetFull = [now](QHash<QString, Turns> &table, int perSecond) {
        const double most = std::max(1, perSecond);
        table.removeIf([&](QHash<QString, Turns>::iterator it) {
            // Refilled first, with the same rate and cap as in helloWaitMs. A full bucket equals a
            // new entry, so dropping it changes no later wait.
            refill(*it, most / 1000, most, now);
            return it->available >= most;
        });
    };
    forgetFull(m_helloTurns, m_limits.hellosPerSecond);
    forgetFull(m_networkHelloTurns, m_limits.hellosPerSecondPerNetwork);
}
