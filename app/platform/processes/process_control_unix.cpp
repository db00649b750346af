#include "platform/processes/process_control.h"

#include <QCoroTimer>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

using namespace std::chrono_literals;

namespace {

// How long the kill waits for its victims to be gone, so that they have released the port.
constexpr int kKillWaitMs = 3000;
constexpr auto kKillPollInterval = 10ms;

QByteArray procPath(qint64 pid, const char *entry)
{
    return "/proc/" + QByteArray::number(pid) + '/' + entry;
}

struct ProcStat
{
    char state = '?';
    quint64 startTime = 0;
};

// Fields of /proc/PID/stat; the command name in parentheses may hold spaces and ')'.
std::optional<ProcStat> readStat(qint64 pid)
{
    QFile file(QString::fromLatin1(procPath(pid, "stat")));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray text = file.readAll();
    const qsizetype close = text.lastIndexOf(')');
    if (close < 0)
        return std::nullopt;
    // After the name: state is field 3, starttime field 22.
    const QList<QByteArray> fields = text.mid(close + 1).simplified().split(' ');
    if (fields.size() < 20 || fields[0].isEmpty())
        return std::nullopt;
    bool ok = false;
    const quint64 start = fields[19].toULongLong(&ok);
    if (!ok)
        return std::nullopt;
    return ProcStat {fields[0].at(0), start};
}

// A zombie has closed its files already, its port included.
bool stillRunning(const ProcessControl::ProcessHandle &p)
{
    const std::optional<ProcStat> st = readStat(p.pid);
    return st && st->startTime == p.startTime && st->state != 'Z' && st->state != 'X';
}

// The base name of the process's executable; /proc/PID/comm is cut to 15 characters.
QString executableBaseName(qint64 pid)
{
    char buffer[4096];
    const ssize_t n = ::readlink(procPath(pid, "exe").constData(), buffer, sizeof buffer - 1);
    if (n <= 0)
        return {};
    QString target = QFile::decodeName(QByteArray(buffer, n));
    // The link of a process whose file was replaced or removed ends with this mark.
    static const QString deleted = QStringLiteral(" (deleted)");
    if (target.endsWith(deleted))
        target.chop(deleted.size());
    return target.mid(target.lastIndexOf(QLatin1Char('/')) + 1);
}

} // namespace

QCoro::Task<void> ProcessControl::killByImageName(QString imageName)
{
    QDir proc(QStringLiteral("/proc"));
    if (!QFileInfo::exists(QStringLiteral("/proc/self/stat")))
        throw ProcessError(QStringLiteral("Cannot list processes: /proc is not mounted"));

    const uid_t me = ::getuid();
    const qint64 self = ::getpid();
    QList<ProcessHandle> victims;
    const QStringList entries = proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (!numeric || pid == self)
            continue;
        struct stat info;
        if (::stat(procPath(pid, "").constData(), &info) != 0 || info.st_uid != me)
            continue;
        if (executableBaseName(pid) != imageName)
            continue;
        const std::optional<ProcStat> st = readStat(pid);
        if (!st)
            continue;
        // Failures (it ended meanwhile, no right to signal it) are not reported.
        if (::kill(pid_t(pid), SIGKILL) == 0)
            victims.append(ProcessHandle {pid, st->startTime});
    }

    const QDeadlineTimer deadline(kKillWaitMs);
    while (!victims.isEmpty() && !deadline.hasExpired()) {
        QCoro::Task<> pause = QCoro::sleepFor(kKillPollInterval);
        co_await pause;
        victims.removeIf([](const ProcessHandle &p) { return !stillRunning(p); });
    }
}

ProcessControl::ProcessHandle ProcessControl::startDetached(
    const QString &path, const QStringList &arguments, const Environment &extra)
{
    // posix_spawn, not fork: it does not copy this process's address space, which for a Qt
    // Quick app with its threads costs tens of milliseconds on the UI thread at start-up.
    const QByteArray program = QFile::encodeName(path);
    QList<QByteArray> args {program};
    for (const QString &a : arguments)
        args.append(QFile::encodeName(a));
    std::vector<char *> argv;
    for (QByteArray &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    // This process's environment with `extra` in place of any variable of the same names.
    std::vector<QByteArray> added;
    for (const auto &[name, value] : extra)
        added.push_back(name + '=' + value);
    std::vector<char *> envp;
    for (char **e = environ; *e; ++e) {
        const QByteArrayView entry(*e);
        const bool replaced = std::any_of(extra.begin(), extra.end(), [&](const auto &v) {
            return entry.startsWith(v.first) && entry.size() > v.first.size()
                && entry[v.first.size()] == '=';
        });
        if (!replaced)
            envp.push_back(*e);
    }
    for (QByteArray &a : added)
        envp.push_back(a.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Its own session, so that the terminal's signals stay with the app; every signal at its
    // default and none blocked, whatever this process ignores (SIGPIPE) or blocks.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int error
        = ::posix_spawn(&pid, program.constData(), &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        throw ProcessError(
            QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(error))));
    // It is this process's child: reap it whenever it ends, so that it never stays a zombie.
    // Nothing else waits for it.
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
    // A process that is gone already gets start time 0 and is never signalled.
    return ProcessHandle {pid, startTimeOf(pid)};
}

quint64 ProcessControl::startTimeOf(qint64 pid)
{
    const std::optional<ProcStat> st = readStat(pid);
    return st ? st->startTime : 0;
}

void ProcessControl::terminate(const ProcessHandle &process)
{
    if (process.startTime == 0 || startTimeOf(process.pid) != process.startTime)
        return;
    ::kill(pid_t(process.pid), SIGTERM);
}
