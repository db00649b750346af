#pragma once

#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QString>

// Bounds how fast anyone can guess pairing codes through the tunnel, and how many handshakes
// may wait at once. Times are milliseconds on the caller's monotonic clock.
class GuessLimiter
{
public:
    struct Limits
    {
        int maxFailures = 5; // wrong codes from one address...
        int failureWindowMs = 60000; // ...within this window...
        int blockMs = 60000; // ...refuse that address for this long
        int globalFailures = 30; // wrong codes from all addresses within the window, after
                                 // which every further check waits
        int maxPendingPerAddress = 64; // handshakes not finished yet
        int maxPending = 512;
    };

    explicit GuessLimiter(Limits limits)
        : m_limits(limits)
    { }

    // The address that limits count for: an IPv4-mapped IPv6 address is its IPv4 address, and
    // all of 127.0.0.0/8 and ::1 are this machine, one address.
    [[nodiscard]] static QString key(const QHostAddress &address);

    [[nodiscard]] bool isBlocked(const QString &key, qint64 now);
    // 0 while the global budget allows a check now; else how long until it does.
    [[nodiscard]] qint64 globalWaitMs(qint64 now);
    // Records a wrong code; true when this failure began a block of that address.
    bool recordFailure(const QString &key, qint64 now);

    // A handshake begins; false (nothing counted) when its address or everyone is at the cap.
    bool admitPending(const QString &key);
    void releasePending(const QString &key);
    [[nodiscard]] int pending() const { return m_pendingTotal; }

    // Drops entries whose failures and blocks have all expired.
    void forgetExpired(qint64 now);
    [[nodiscard]] qsizetype trackedAddresses() const { return m_attempts.size(); }
    [[nodiscard]] const Limits &limits() const { return m_limits; }

private:
    struct Attempts
    {
        QList<qint64> failures;
        qint64 blockedUntil = -1;
    };
    void prune(Attempts &a, qint64 now) const;

    Limits m_limits;
    QHash<QString, Attempts> m_attempts;
    QList<qint64> m_recentFailures; // all addresses, oldest first
    QHash<QString, int> m_pending;
    int m_pendingTotal = 0;
};
