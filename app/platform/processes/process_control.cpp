/*
 * Resolves a program name to an absolute path: the preferred directory wins, then the absolute
 * PATH entries in their order, else nullopt.
 */
#include "platform/processes/process_control.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

std::optional<QString> ProcessControl::locateProgram(
    const QString &program, const QString &firstDir)
{
    if (!firstDir.isEmpty()) {
        const QFileInfo candidate(QDir(firstDir).filePath(program));
        if (candidate.isFile() && candidate.isExecutable())
            return candidate.absoluteFilePath();
    }
    // An empty or relative PATH entry would mean the current directory: leave those out.
    QStringList dirs;
    const QStringList entries
        = qEnvironmentVariable("PATH").split(QDir::listSeparator(), Qt::SkipEmptyParts);
    for (const QString &entry : entries) {
        if (QDir::isAbsolutePath(entry))
            dirs.append(entry);
    }
    // Stop here: with no directories given, findExecutable would fall back to the whole PATH,
    // relative entries included.
    if (dirs.isEmpty())
        return std::nullopt;
    const QString found = QStandardPaths::findExecutable(program, dirs);
    if (found.isEmpty())
        return std::nullopt;
    return found;
}
