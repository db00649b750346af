#include "platform/processes/process_control.h"

#include "common/termination.h"

#include <QCoroProcess>
#include <QProcess>

#include <windows.h>

#include <tlhelp32.h>

#include <memory>
#include <string>

namespace {

// The user a process token belongs to; empty when it cannot be read.
std::unique_ptr<char[]> tokenUser(HANDLE process)
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token))
        return {};
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    auto buffer = std::make_unique<char[]>(size ? size : 1);
    const bool read = size && GetTokenInformation(token, TokenUser, buffer.get(), size, &size);
    CloseHandle(token);
    return read ? std::move(buffer) : nullptr;
}

// The current user's processes whose image is named `imageName`. Another user's process is
// left out even where this one could open it (an administrator's).
QStringList ownProcessesNamed(const QString &imageName)
{
    QStringList pids;
    const auto own = tokenUser(GetCurrentProcess());
    if (!own)
        return pids;
    const PSID ownSid = reinterpret_cast<TOKEN_USER *>(own.get())->User.Sid;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return pids;
    PROCESSENTRY32W entry {};
    entry.dwSize = sizeof entry;
    for (bool more = Process32FirstW(snapshot, &entry); more;
         more = Process32NextW(snapshot, &entry)) {
        if (QString::fromWCharArray(entry.szExeFile).compare(imageName, Qt::CaseInsensitive) != 0)
            continue;
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
        if (!process)
            continue;
        const auto user = tokenUser(process);
        if (user && EqualSid(reinterpret_cast<TOKEN_USER *>(user.get())->User.Sid, ownSid))
            pids << QString::number(entry.th32ProcessID);
        CloseHandle(process);
    }
    CloseHandle(snapshot);
    return pids;
}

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
    // Only the current user's processes, chosen here and named to taskkill by pid: its
    // USERNAME filter is not there in every taskkill (Wine's has none).
    const QStringList pids = ownProcessesNamed(imageName);
    if (pids.isEmpty())
        co_return;
    QStringList arguments {QStringLiteral("/F")};
    for (const QString &pid : pids)
        arguments << QStringLiteral("/PID") << pid;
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
    if (process.startTime != 0 && creationTime(h) == process.startTime) {
        // Asked through its stop event, it says goodbye as on SIGTERM; one without (still
        // starting, or of an older build) is ended outright.
        const std::wstring name = TerminationNotifier::stopEventName(process.pid).toStdWString();
        HANDLE stop = OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str());
        if (!stop || !SetEvent(stop))
            TerminateProcess(h, 1);
        if (stop)
            CloseHandle(stop);
    }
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
