/*
 * Judges from one stat call, which follows symbolic links, whether only this process's effective
 * user can reach a file.
 */
#include "secret_file.h"

#include <QFile>

#include <sys/stat.h>
#include <unistd.h>

QString SecretFile::whyOthersCanReach(const QString &path)
{
    struct stat status
    {
    };
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return QStringLiteral("cannot be examined");
    if (status.st_uid != ::geteuid())
        return QStringLiteral("belongs to another user");
    // Mode 0640 leaves 040 here and is refused.
    if (status.st_mode & (S_IRWXG | S_IRWXO))
        return QStringLiteral("other users may read or change it (chmod 600 it)");
    return {};
}
