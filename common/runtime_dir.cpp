/*
 * Finds folders that only the current user may enter, on systems other than Windows, and returns
 * an empty string when type, owner or permission bits do not fit.
 */
#include "common/runtime_dir.h"

#include <QDir>
#include <QFile>

#ifndef Q_OS_WIN
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>
#endif

QString RuntimeDir::privateOrEmpty()
{
#ifdef Q_OS_WIN
    return {};
#else
    const QString dir = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (dir.isEmpty() || !QDir::isAbsolutePath(dir))
        return {};
    struct stat info;
    if (::stat(QFile::encodeName(dir).constData(), &info) != 0)
        return {};
    // The mask 077 covers group and others: mode 0700 passes, 0750 does not.
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0)
        return {};
    return dir;
#endif
}

QString RuntimeDir::shortPrivateFolder(const QString &name)
{
#ifdef Q_OS_WIN
    Q_UNUSED(name);
    return {};
#else
    const QString dir = QDir::tempPath() + QLatin1Char('/') + name + QLatin1Char('-')
        + QString::number(::geteuid());
    const QByteArray path = QFile::encodeName(dir);
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST)
        return {};
    // Made by us just now, or earlier, or by someone else: only ours, closed to all, will do.
    struct stat info;
    // lstat looks at the name itself, so a symbolic link fails the S_ISDIR test even when it leads
    // to a folder.
    if (::lstat(path.constData(), &info) != 0 || !S_ISDIR(info.st_mode)
        || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0)
        return {};
    return dir;
#endif
}
