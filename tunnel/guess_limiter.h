#pragma once

#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QString>

// Bounds how fast anyone can guess pairing codes through the tunnel, how many handshakes may
// wait at once and how fast one address may ask for challenges. Times are milliseconds on the
// caller's monotonic clock.
//
// "Address" is what one attacker cannot multiply cheaply: an IPv4 address, or an IPv6 /64 (one
// host commonly holds a whole /64). The coarser "network", an IPv6 /48 (one site), caps what a
// holder of many /64s can take.
class GuessLimiter
{
public:
    struct Limits
    {
        int maxFailures = 5; // wrong codes from one address...
        int failureWindowMs = 60000; // ...within this window...
        int blockMs = 60000; // ...refuse that address for this long
        int globalFailures = 30; // wrong codes from all addresses within the window (at least
                                 // 2), after which every further check waits...
        int globalBurst = 5; // ...of which this many may come at once; the others come evenly
                             // spread, so that a slot frees every few seconds
        int maxPendingPerAddress = 64; // handshakes not finished yet
        int maxPendingPerNetwork = 128;
        int maxPending = 512;
        int maxWaitingPerAddress = 2; // proofs waiting for the global budget
        int maxWaitingPerNetwork = 4;
        int maxWaitMs = 30000; // a proof waits no longer than this, then is refused
        int hellosPerSecond = 64; // challenges one address gets (as many at once)...
        int hellosPerSecondPerNetwork = 128;
        int maxHelloWaitMs = 2000; // ...the others wait their turn at most this long
    };

    // Where a connection comes from, as the limits count it.
    struct Origin
    {
        QString address; // an IPv4 address, an IPv6 /64 ("2001:db8:1:2::/64") or "loopback"
        QString network; // an IPv6 /48; the address itself for the others
        bool operator==(const Origin &) const = default;
    };

    explicit GuessLimiter(Limits limits);

    // An IPv4-mapped IPv6 address counts as its IPv4 address, and all of 127.0.0.0/8 and ::1
    // are this machine, one address.
    [[nodiscard]] static Origin origin(const QHostAddress &address);
    [[nodiscard]] static QString key(const QHostAddress &address)
    {
        return origin(address).address;
    }

    [[nodiscard]] bool isBlocked(const QString &key, qint64 now);

    // The global budget. 0 while a check may begin now; else how long until one may.
    [[nodiscard]] qint64 globalWaitMs(qint64 now);
    // A check begins (only when globalWaitMs is 0): it takes its place in the budget until it
    // turns out not to be a wrong code (checkPassed) or is one (recordFailure).
    void beginCheck(qint64 now);
    void checkPassed();
    // Records a wrong code; true when this failure began a block of that address.
    bool recordFailure(const QString &key, qint64 now);
    // Part of the budget went on wrong codes: it is not all held by checks under way.
    [[nodiscard]] bool spentOnFailures(qint64 now);

    // A handshake begins; false (nothing counted) when its address, its network or everyone is
    // at the cap.
    bool admitPending(const Origin &origin);
    void releasePending(const Origin &origin);
    [[nodiscard]] int pending() const { return m_pendingTotal; }

    // A hello from origin: how long its challenge waits for its turn (0: none), the turn then
    // taken; -1 (nothing taken) when that would be longer than maxHelloWaitMs.
    [[nodiscard]] qint64 helloWaitMs(const Origin &origin, qint64 now);

    // Drops entries whose failures and blocks have all expired, and hello turns all given back.
    void forgetExpired(qint64 now);
    [[nodiscard]] qsizetype trackedAddresses() const { return m_attempts.size(); }
    [[nodiscard]] const Limits &limits() const { return m_limits; }

private:
    struct Attempts
    {
        QList<qint64> failures;
        qint64 blockedUntil = -1;
    };
    // Turns that come back at a steady rate, up to a whole second's worth at once.
    struct Turns
    {
        double available = 0;
        qint64 at = 0;
    };
    void prune(Attempts &a, qint64 now) const;
    void refill(qint64 now);
    static void refill(Turns &turns, double perMs, double most, qint64 now);

    Limits m_limits;
    QHash<QString, Attempts> m_attempts;
    // The global budget as a bucket: globalBurst at most, refilled so that no window holds
    // more than globalFailures checks that failed.
    double m_budget = 0;
    double m_budgetMost = 0;
    double m_budgetPerMs = 0;
    qint64 m_budgetAt = 0;
    int m_checking = 0; // checks begun and not yet passed or failed
    QHash<QString, Turns> m_helloTurns; // by address
    QHash<QString, Turns> m_networkHelloTurns;
    QHash<QString, int> m_pending;
    QHash<QString, int> m_networkPending;
    int m_pendingTotal = 0;
};
