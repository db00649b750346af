#include "secret_file.h"

#include <QFile>

std::optional<QByteArray> SecretFile::read(const QString &path, QString *error)
{
    QFile file(path);
#ifdef Q_OS_UNIX
    const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::ReadOther;
    if (file.exists() && (file.permissions() & others)) {
        *error = QStringLiteral("%1 can be read by other users; make it readable by its owner "
                                "only (chmod 600)")
                     .arg(path);
        return std::nullopt;
    }
#endif
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("%1 cannot be read: %2").arg(path, file.errorString());
        return std::nullopt;
    }
    QByteArray secret = file.read(kMaxSecretBytes + 1);
    if (secret.size() > kMaxSecretBytes) {
        *error = QStringLiteral("%1 is too long for a secret").arg(path);
        return std::nullopt;
    }
    while (secret.endsWith('\n') || secret.endsWith('\r'))
        secret.chop(1);
    if (secret.isEmpty()) {
        *error = QStringLiteral("%1 is empty").arg(path);
        return std::nullopt;
    }
    return secret;
}
