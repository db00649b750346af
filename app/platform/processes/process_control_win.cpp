#include "platform/processes/process_control.h"

#include <QCoroProcess>
#include <QProcess>

#include <windows.h>

namespace {

// Creation time of the process, 0 when it cannot be asked.
quint64 creationTime(HANDLE process)
{
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user))
        return 0;
    return (quint64(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

} // namespace

QCoro::Task<void> ProcessControl::killByImageName(QString imageName)
{
    // Only the current user's processes: the filter keeps an elevated run off other sessions.
    QStringList arguments {QStringLiteral("/F"), QStringLiteral("/IM"), imageName};
    const QString user = qEnvironmentVariable("USERNAME");
    if (!user.isEmpty()) {
        const QString domain = qEnvironmentVariable("USERDOMAIN");
        arguments << QStringLiteral("/FI")
                  << QStringLiteral("USERNAME eq %1")
                         .arg(domain.isEmpty() ? user : domain + QLatin1Char('\\') + user);
    }
    QProcess process;
    QCoro::Task<bool> starting = qCoro(process).start(QStringLiteral("taskkill"), arguments);
    if (!co_await starting)
        throw ProcessError(process.errorString());
    QCoro::Task<bool> finishing = qCoro(process).waitForFinished(-1);
    co_await finishing;
    // Whether anything matched or could be ended is of no interest; the output is drained.
    (void)process.readAllStandardOutput();
    (void)process.readAllStandardError();
}

quint64 ProcessControl::startTimeOf(qint64 pid)
{
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid));
    if (!h)
        return 0;
    const quint64 started = creationTime(h);
    CloseHandle(h);
    return started;
}

void ProcessControl::terminate(const ProcessHandle &process)
{
    HANDLE h = OpenProcess(
        PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(process.pid));
    if (!h)
        return;
    // The pid may have been handed to another process since ours ended.
    if (process.startTime != 0 && creationTime(h) == process.startTime)
        TerminateProcess(h, 1);
    CloseHandle(h);
}

ProcessControl::ProcessHandle ProcessControl::startDetached(
    const QString &path, const QStringList &arguments, const Environment &extra)
{
    QProcess process;
    process.setProgram(path);
    process.setArguments(arguments);
    if (!extra.isEmpty()) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const auto &[name, value] : extra)
            environment.insert(QString::fromLocal8Bit(name), QString::fromLocal8Bit(value));
        process.setProcessEnvironment(environment);
    }
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    qint64 pid = 0;
    if (!process.startDetached(&pid))
        throw ProcessError(process.errorString());
    // A process that is gone already gets start time 0 and is never signalled.
    return ProcessHandle {pid, startTimeOf(pid)};
}
