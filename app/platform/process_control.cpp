/*
 * Locates a program, first in a preferred directory and then on PATH, and on Windows starts one
 * detached, identified by pid plus start time.
 */
#include "platform/process_control.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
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
    // Given an empty list, findExecutable searches the system PATH by itself, which would bring
    // back the entries just left out.
    if (dirs.isEmpty())
        return std::nullopt;
    const QString found = QStandardPaths::findExecutable(program, dirs);
    if (found.isEmpty())
        return std::nullopt;
    return found;
}

#if defined(Q_OS_WIN)
ProcessControl::ProcessHandle ProcessControl::startDetached(
    const QString &path, const QStringList &arguments, const Environment &extra)
{
    QProcess process;
    process.setProgram(path);
    process.setArguments(arguments);
    if (!extra.isEmpty()) {
        // An environment set on the process replaces the inherited one, so start from a copy of
        // this process's own and put the extra variables on top; an equal name is overwritten.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const auto &[name, value] : extra)
            environment.insert(QString::fromLocal8Bit(name), QString::fromLocal8Bit(value));
        process.setProcessEnvironment(environment);
    }
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    qint64 pid = 0;
    // The pid counts only on success; on failure QProcess's own error text travels in the
    // exception.
    if (!process.startDetached(&pid))
        throw ProcessError(process.errorString());
    // A process that is gone already gets start time 0 and is never signalled.
    return ProcessHandle {pid, startTimeOf(pid)};
}
#endif
