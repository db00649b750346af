/*
 * Reads a secret from its own file, checking the file's kind and who can reach it before opening
 * it, then its size and content.
 */
#include "secret_file.h"

#include <QFile>
#include <QFileInfo>

namespace SecretFile {

std::optional<QByteArray> read(const QString &path, QString *error)
{
    auto fail = [&](const QString &why) {
        if (error)
            *error = QStringLiteral("%1: %2").arg(path, why);
        return std::nullopt;
    };
    const QFileInfo info(path);
    if (!info.exists())
        return fail(QStringLiteral("no such file"));
    if (!info.isFile())
        return fail(QStringLiteral("not a regular file"));
    if (const QString why = whyOthersCanReach(path); !why.isEmpty())
        return fail(why);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return fail(file.errorString());
    // One byte beyond the limit tells a full file from a longer one; a line end counts towards the
    // limit.
    QByteArray secret = file.read(kMaxBytes + 1);
    if (secret.size() > kMaxBytes)
        return fail(QStringLiteral("longer than %1 bytes").arg(kMaxBytes));
    // "pw\r\n" becomes "pw", while "pw\n\n" keeps one line feed.
    if (secret.endsWith('\n'))
        secret.chop(1);
    if (secret.endsWith('\r'))
        secret.chop(1);
    if (secret.isEmpty())
        return fail(QStringLiteral("empty"));
    return secret;
}

} // namespace SecretFile
