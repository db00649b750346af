/*
 * Reads settings from the [client] section of an ini file and rejects the whole file at the first
 * line it cannot take. read() loads the file and hands its text to parse() along with the file's
 * folder; parse() checks the section's settings against keys() and returns them by lower-case
 * name. A well-formed file without that section gives an empty hash, not an error.
 */
#include "client_config.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

namespace ClientConfig {

const QStringList &keys()
{
    static const QStringList all {QStringLiteral("peer"), QStringLiteral("client-id"),
        QStringLiteral("rendezvous"), QStringLiteral("rendezvous-user"),
        QStringLiteral("rendezvous-password-file"), QStringLiteral("rendezvous-ca-file"),
        QStringLiteral("relay"), QStringLiteral("relay-user"),
        QStringLiteral("relay-password-file"), QStringLiteral("relay-auth-secret-file"),
        QStringLiteral("relay-ca-file"), QStringLiteral("relay-lanes"), QStringLiteral("listen")};
    return all;
}

std::optional<QHash<QString, QString>> read(const QString &path, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("%1: %2").arg(path, file.errorString());
        return std::nullopt;
    }
    // One byte past the limit is enough to tell that a file is too large without loading all of
    // it: 65536 bytes pass, 65537 are refused.
    const QByteArray text = file.read(kMaxBytes + 1);
    if (text.size() > kMaxBytes) {
        *error = QStringLiteral("%1: larger than %2 bytes").arg(path).arg(kMaxBytes);
        return std::nullopt;
    }
    QString why;
    auto values = parse(text, QFileInfo(path).absolutePath(), &why);
    if (!values)
        *error = QStringLiteral("%1: %2").arg(path, why);
    return values;
}

std::optional<QHash<QString, QString>> parse(
    QByteArrayView text, const QString &folder, QString *error)
{
    QHash<QString, QString> values;
    QString section;
    const QStringList lines = QString::fromUtf8(text).split(u'\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString line = lines[i].trimmed();
        const auto fail = [&](const QString &why) {
            *error = QStringLiteral("line %1: %2").arg(i + 1).arg(why);
            return std::nullopt;
        };
        if (line.isEmpty() || line.startsWith(u'#') || line.startsWith(u';'))
            continue;
        if (line.startsWith(u'[')) {
            if (!line.endsWith(u']'))
                return fail(QStringLiteral("a section is [name]"));
            section = line.mid(1, line.size() - 2).trimmed();
            continue;
        }
        const qsizetype eq = line.indexOf(u'=');
        // Catches both a missing = (-1) and an empty key (0). It comes before the section check,
        // so a malformed line in another program's section fails the file too.
        if (eq <= 0)
            return fail(QStringLiteral("expected key=value"));
        const QString key = line.left(eq).trimmed().toLower();
        const QString value = line.mid(eq + 1).trimmed();
        if (section != QLatin1String("client"))
            continue; // other programs' sections may share the file
        // Written down, it would be readable wherever the file goes; it stays out.
        if (key.contains(QLatin1String("code")))
            return fail(QStringLiteral("the pairing code does not go in a file: set "
                                       "VANTORELLE_PAIRING_CODE or type it when asked"));
        if (!keys().contains(key))
            return fail(QStringLiteral("unknown setting \"%1\"").arg(key.left(40)));
        // Keys are lower-case by now, so Peer and peer clash, even across two [client] sections.
        if (values.contains(key))
            return fail(QStringLiteral("\"%1\" is given twice").arg(key));
        // In folder /etc/app, ../laptop.pass becomes /etc/laptop.pass; an empty value stays empty,
        // where resolving it would give the folder itself.
        values.insert(key,
            key.endsWith(QLatin1String("-file")) && !value.isEmpty()
                ? QDir::cleanPath(QDir(folder).absoluteFilePath(value))
                : value);
    }
    return values;
}

} // namespace ClientConfig
