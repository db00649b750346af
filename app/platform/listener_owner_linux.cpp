#include <QtGlobal>

#if !defined(Q_OS_WIN)

#include "platform/listener_owner.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>

#include <optional>

#include <arpa/inet.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char *kListenState = "0A";

struct Listener
{
    uid_t uid = 0;
    quint64 inode = 0;
};

// Addresses as /proc/net/tcp prints them: each 32-bit word of the address as it lies in
// memory, written as one hex number, so the comparison is made on words in network order.
bool reachesLoopbackV4(quint32 word)
{
    return word == htonl(INADDR_ANY) || (ntohl(word) >> 24) == 127;
}

bool reachesLoopbackV6(const quint32 (&w)[4])
{
    const bool unspecified = w[0] == 0 && w[1] == 0 && w[2] == 0 && w[3] == 0;
    const bool loopback = w[0] == 0 && w[1] == 0 && w[2] == 0 && w[3] == htonl(1);
    const bool mapped = w[0] == 0 && w[1] == 0 && w[2] == htonl(0xffff) && reachesLoopbackV4(w[3]);
    return unspecified || loopback || mapped;
}

// The listening sockets on port that a connection to a loopback address can reach.
// false when the table cannot be read.
bool readTable(const char *path, bool v6, quint16 port, QList<Listener> *out)
{
    QFile file(QString::fromLatin1(path));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    file.readLine(); // the column titles
    while (!file.atEnd()) {
        const QList<QByteArray> f = file.readLine().simplified().split(' ');
        // sl local rem st queues timer retransmits uid timeout inode ...
        if (f.size() < 10 || f[3] != kListenState)
            continue;
        const qsizetype colon = f[1].indexOf(':');
        if (colon < 0)
            continue;
        bool ok = false;
        if (f[1].sliced(colon + 1).toUInt(&ok, 16) != port || !ok)
            continue;
        const QByteArray address = f[1].first(colon);
        bool reaches = false;
        if (!v6 && address.size() == 8) {
            reaches = reachesLoopbackV4(address.toUInt(&ok, 16)) && ok;
        } else if (v6 && address.size() == 32) {
            quint32 words[4];
            bool all = true;
            for (int i = 0; i < 4; ++i) {
                words[i] = address.mid(i * 8, 8).toUInt(&ok, 16);
                all = all && ok;
            }
            reaches = all && reachesLoopbackV6(words);
        }
        if (!reaches)
            continue;
        Listener l;
        l.uid = uid_t(f[7].toUInt(&ok));
        if (!ok)
            continue;
        l.inode = f[9].toULongLong();
        out->append(l);
    }
    return true;
}

QString userText(uid_t uid)
{
    const passwd *entry = ::getpwuid(uid);
    const QString name
        = entry && entry->pw_name ? QString::fromLocal8Bit(entry->pw_name) : QString();
    return name.isEmpty() ? QStringLiteral("uid %1").arg(uid)
                          : QStringLiteral("uid %1 (%2)").arg(uid).arg(name);
}

// The effective uid of a process, from the second field of "Uid:" in its status.
std::optional<uid_t> processUid(const QString &pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return std::nullopt;
    while (!status.atEnd()) {
        const QByteArray line = status.readLine();
        if (line.startsWith("Uid:")) {
            const QList<QByteArray> ids = line.sliced(4).simplified().split(' ');
            bool ok = false;
            const uid_t uid = ids.value(1).toUInt(&ok);
            return ok ? std::optional<uid_t>(uid) : std::nullopt;
        }
    }
    return std::nullopt;
}

// The processes whose open files we may list and that hold the socket, and their users:
// a socket this user made but handed to a process of another (or kept by a daemon that
// changed its user) is not this user's backend either.
std::optional<QString> foreignHolder(quint64 inode)
{
    const QByteArray link = "socket:[" + QByteArray::number(inode) + ']';
    const uid_t me = ::geteuid();
    const QStringList pids
        = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &pid : pids) {
        if (pid.isEmpty() || !pid.front().isDigit())
            continue;
        const QByteArray fdDir = "/proc/" + pid.toLatin1() + "/fd";
        const QStringList fds
            = QDir(QString::fromLatin1(fdDir)).entryList(QDir::System | QDir::NoDotAndDotDot);
        for (const QString &fd : fds) {
            char target[64];
            const QByteArray path = fdDir + '/' + fd.toLatin1();
            const ssize_t n = ::readlink(path.constData(), target, sizeof target);
            if (n != link.size() || QByteArray::fromRawData(target, n) != link)
                continue;
            const std::optional<uid_t> uid = processUid(pid);
            if (uid && *uid != me)
                return QStringLiteral("process %1 of %2").arg(pid, userText(*uid));
            break;
        }
    }
    return std::nullopt;
}

} // namespace

ListenerOwner::Finding ListenerOwner::ofLoopbackPort(quint16 port)
{
    QList<Listener> listeners;
    if (!readTable("/proc/net/tcp", false, port, &listeners))
        return {Finding::Kind::Unknown, QStringLiteral("/proc/net/tcp cannot be read")};
    // Absent when the system has no IPv6.
    readTable("/proc/net/tcp6", true, port, &listeners);
    if (listeners.isEmpty())
        return {Finding::Kind::Nothing, {}};

    const uid_t me = ::geteuid();
    for (const Listener &l : std::as_const(listeners)) {
        if (l.uid != me)
            return {Finding::Kind::Foreign, userText(l.uid)};
    }
    // The backend keeps its one listener for its life: each is looked for once.
    static quint64 lastChecked = 0;
    for (const Listener &l : std::as_const(listeners)) {
        if (l.inode == lastChecked)
            continue;
        if (const std::optional<QString> holder = foreignHolder(l.inode))
            return {Finding::Kind::Foreign, *holder};
        lastChecked = l.inode;
    }
    return {Finding::Kind::Own, {}};
}

#endif
