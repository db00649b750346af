/*
 * Makes a socket file in a folder it has checked and hands the descriptors of accepted connections
 * out by signal. listen() runs its checks before it touches the file system, then binds, records
 * the file's device and inode and starts a notifier. The notifier drives acceptAll(), which
 * compares each peer's uid with this process's. When descriptors run out, the notifier is off
 * until m_retry turns it on again. The destructor uses the recorded device and inode to decide
 * whether the file is still its own.
 */
#include "unix_listener.h"

#include <QDir>
#include <QFileInfo>
#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {
QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// The path must fit together with its final NUL: a sun_path of 108 bytes takes at most 107. The
// caller passes a zeroed address.
bool fillAddress(const QByteArray &path, sockaddr_un *address)
{
    if (path.size() >= qsizetype(sizeof address->sun_path))
        return false;
    address->sun_family = AF_UNIX;
    std::memcpy(address->sun_path, path.constData(), size_t(path.size()) + 1);
    return true;
}

// Something still accepts connections on the socket at `address`.
bool inUse(const sockaddr_un &address)
{
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Without a probe the state is unknown and counts as in use, so the file is not unlinked.
    if (probe < 0)
        return true;
    // Only ECONNREFUSED shows that nobody listens; every other failure counts as an answer. errno
    // is read only when connect() has failed.
    const bool answered
        = ::connect(probe, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0
        || errno != ECONNREFUSED;
    ::close(probe);
    return answered;
}
} // namespace

UnixListener::UnixListener(QObject *parent)
    : QObject(parent)
{
    m_retry.setSingleShot(true);
    m_retry.setInterval(100);
    // The notifier is enabled first because acceptAll() may disable it again on a further
    // shortage; the other order would undo that.
    connect(&m_retry, &QTimer::timeout, this, [this] {
        m_notifier->setEnabled(true);
        acceptAll();
    });
}

UnixListener::~UnixListener()
{
    // m_path may be set by a listen() that failed later, so m_fd decides whether there is anything
    // to clean up.
    if (m_fd < 0)
        return;
    // The notifier must go before the descriptor it watches is closed.
    m_notifier.reset();
    ::close(m_fd);
    // Only the socket made here: whatever has taken its place since stays.
    struct stat st;
    const QByteArray path = QFile::encodeName(m_path);
    if (::lstat(path.constData(), &st) == 0 && quint64(st.st_dev) == m_device
        && quint64(st.st_ino) == m_inode)
        ::unlink(path.constData());
}

bool UnixListener::listen(const QString &path, QString *error)
{
    const QFileInfo info(path);
    // Links are resolved here, so the checks and the socket's final path concern the real folder.
    // The result is empty when the folder does not exist.
    const QString folder = QFileInfo(info.absolutePath()).canonicalFilePath();
    if (info.fileName().isEmpty()) {
        *error = QStringLiteral("the path names a folder, not the socket in it");
        return false;
    }
    if (folder.isEmpty()) {
        *error = QStringLiteral("its folder %1 does not exist").arg(info.absolutePath());
        return false;
    }
    // In a folder that another user may write to, the socket could be swapped for theirs.
    struct stat st;
    const QByteArray folderName = QFile::encodeName(folder);
    if (::stat(folderName.constData(), &st) != 0) {
        *error = QStringLiteral("%1: %2").arg(folder, errnoText(errno));
        return false;
    }
    // Mode 0755 passes, 0775 does not: others may read the folder but not write to it.
    if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        *error = QStringLiteral("its folder %1 must belong to this user and be closed to the "
                                "writes of others, as $XDG_RUNTIME_DIR or one made with "
                                "mkdir -m 700 is")
                     .arg(folder);
        return false;
    }
    m_path = QDir(folder).filePath(info.fileName());
    const QByteArray name = QFile::encodeName(m_path);
    sockaddr_un address {};
    if (!fillAddress(name, &address)) {
        *error = QStringLiteral("the path is %1 bytes long; a Unix socket's path holds at most %2")
                     .arg(name.size())
                     .arg(sizeof address.sun_path - 1);
        return false;
    }
    // lstat() does not follow a symbolic link, so a link in this place is judged as itself, is no
    // socket, and stays.
    if (::lstat(name.constData(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) {
            *error
                = QStringLiteral("%1 exists and is not a socket of this user; it is left as it is")
                      .arg(m_path);
            return false;
        }
        if (inUse(address)) {
            *error = QStringLiteral("%1 is in use: another program listens on it").arg(m_path);
            return false;
        }
        ::unlink(name.constData()); // an earlier run's, left behind
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *error = errnoText(errno);
        return false;
    }
    // Made 0600 from the start: no moment in which another user could connect.
    const mode_t previous = ::umask(0177);
    // The umask belongs to the whole process, so it is changed for this one call only. errno is
    // saved before anything else can overwrite it.
    const int bound = ::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    const int bindError = errno;
    ::umask(previous);
    if (bound != 0 || ::listen(fd, SOMAXCONN) != 0) {
        *error = errnoText(bound != 0 ? bindError : errno);
        ::close(fd);
        // Only a successful bind() made the file; after a failed one the name may be someone
        // else's.
        if (bound == 0)
            ::unlink(name.constData());
        return false;
    }
    if (::lstat(name.constData(), &st) == 0) {
        m_device = quint64(st.st_dev);
        m_inode = quint64(st.st_ino);
    }
    m_fd = fd;
    m_notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &UnixListener::acceptAll);
    return true;
}

void UnixListener::acceptAll()
{
    for (;;) {
        const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // The waiting connection keeps the socket readable, so an enabled notifier would
                // fire again and again without a pause.
                m_notifier->setEnabled(false);
                m_retry.start();
            }
            return; // EAGAIN: none left; others concern that one connection only
        }
        // The socket's mode keeps others out; root is not kept out by a mode.
        ucred peer {};
        socklen_t length = sizeof peer;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0
            || peer.uid != ::geteuid()) {
            ::close(fd);
            emit refused(QStringLiteral("uid %1 is not this user").arg(peer.uid));
            continue;
        }
        emit connection(fd);
    }
}
