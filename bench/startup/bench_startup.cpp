// Starts one program with VANTORELLE_STARTUP_TRACE=1 and reports, from the moment just before
// the process is created, the time to each trace mark it asks for; optionally the program's
// CPU time over a stretch once a mark has been seen, and its peak resident memory (VmHWM).
//
//   bench_startup [--mark NAME]... [--cpu-after NAME --settle-s S --cpu-s S] [--hold-s S]
//                 [--timeout-s S] [--arrival] -- PROGRAM [ARGS...]
//
// --arrival times a mark by when its line arrives, not by the clock it carries: a Windows
// program under Wine has a steady clock of its own.
//
// Output, one figure a line:  mark NAME MS  /  cpu-s SECONDS WALL_SECONDS  /  vmhwm-kb KB
// The program's own output (both streams, trace lines taken out) goes to standard error.
// The program and everything it leaves running (a detached backend, reparented to this process
// as the child subreaper) are ended by pid at the end. Exit code 1 when a mark does not come.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

long long nowMicros()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
        .count();
}

std::string readFile(const std::string &path)
{
    std::string text;
    FILE *f = std::fopen(path.c_str(), "r");
    if (!f)
        return text;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        text.append(buffer, n);
    std::fclose(f);
    return text;
}

// utime + stime of the process, all its threads, in seconds.
std::optional<double> cpuSeconds(pid_t pid)
{
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    std::vector<std::string> fields;
    size_t at = close + 2;
    while (at < stat.size()) {
        const size_t end = stat.find(' ', at);
        fields.push_back(stat.substr(at, end == std::string::npos ? end : end - at));
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    if (fields.size() < 13)
        return std::nullopt;
    const double ticks = double(sysconf(_SC_CLK_TCK));
    return (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
}

std::optional<long> statusKb(pid_t pid, const char *key)
{
    const std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
    const std::string wanted = std::string(key) + ":";
    const size_t at = status.find(wanted);
    if (at == std::string::npos)
        return std::nullopt;
    return std::strtol(status.c_str() + at + wanted.size(), nullptr, 10);
}

// Children of this process, the orphans it has adopted as subreaper included.
std::vector<pid_t> children()
{
    std::vector<pid_t> pids;
    DIR *proc = opendir("/proc");
    if (!proc)
        return pids;
    const pid_t self = getpid();
    while (dirent *entry = readdir(proc)) {
        char *end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (*end || pid <= 0)
            continue;
        const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        // Field 4, the parent, follows the state.
        if (std::strtol(stat.c_str() + close + 4, nullptr, 10) == self)
            pids.push_back(pid_t(pid));
    }
    closedir(proc);
    return pids;
}

// Ends every child by pid: SIGTERM, then SIGKILL for those still there after two seconds.
void endChildren()
{
    for (int sig : {SIGTERM, SIGKILL}) {
        std::vector<pid_t> pids = children();
        if (pids.empty())
            return;
        for (pid_t p : pids)
            kill(p, sig);
        const auto start = Clock::now();
        while (secondsSince(start) < 2.0) {
            while (waitpid(-1, nullptr, WNOHANG) > 0) { }
            if (children().empty())
                return;
            usleep(10000);
        }
    }
}

struct Options
{
    std::vector<std::string> marks;
    std::string cpuAfter;
    double settleSeconds = 0;
    double cpuSeconds = 0;
    double holdSeconds = 0;
    double timeoutSeconds = 60;
    bool arrival = false;
    std::vector<char *> command;
};

[[noreturn]] void usage()
{
    std::fprintf(stderr,
        "usage: bench_startup [--mark NAME]... [--cpu-after NAME --settle-s S --cpu-s S]\n"
        "                     [--hold-s S] [--timeout-s S] [--arrival] -- PROGRAM [ARGS...]\n");
    std::exit(2);
}

Options parse(int argc, char **argv)
{
    Options o;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--")
            break;
        if (a == "--arrival") {
            o.arrival = true;
            continue;
        }
        if (i + 1 >= argc)
            usage();
        const char *v = argv[++i];
        if (a == "--mark")
            o.marks.push_back(v);
        else if (a == "--cpu-after")
            o.cpuAfter = v;
        else if (a == "--settle-s")
            o.settleSeconds = std::atof(v);
        else if (a == "--cpu-s")
            o.cpuSeconds = std::atof(v);
        else if (a == "--hold-s")
            o.holdSeconds = std::atof(v);
        else if (a == "--timeout-s")
            o.timeoutSeconds = std::atof(v);
        else
            usage();
    }
    for (++i; i < argc; ++i)
        o.command.push_back(argv[i]);
    if (o.command.empty())
        usage();
    if (!o.cpuAfter.empty()
        && std::find(o.marks.begin(), o.marks.end(), o.cpuAfter) == o.marks.end())
        o.marks.push_back(o.cpuAfter);
    o.command.push_back(nullptr);
    return o;
}

} // namespace

int main(int argc, char **argv)
{
    Options options = parse(argc, argv);
    std::signal(SIGPIPE, SIG_IGN);
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    setenv("VANTORELLE_STARTUP_TRACE", "1", 1);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        std::perror("pipe");
        return 2;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Its standard output joins this one's standard error; its standard error is read here.
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);

    const long long t0 = nowMicros();
    const auto start = Clock::now();
    pid_t pid = 0;
    const int spawned
        = posix_spawn(&pid, options.command[0], &actions, nullptr, options.command.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (spawned != 0) {
        std::fprintf(stderr, "cannot start %s: %s\n", options.command[0], std::strerror(spawned));
        return 2;
    }

    std::map<std::string, double> seen; // mark -> ms after t0
    std::string pending;
    bool open = true;
    // Reads the program's standard error for `seconds`: trace lines are kept, the rest passed on.
    const auto drain = [&](double seconds) {
        const auto until = Clock::now() + std::chrono::duration<double>(seconds);
        while (open && Clock::now() < until) {
            const auto left
                = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            pollfd p {fds[0], POLLIN, 0};
            if (poll(&p, 1, int(std::max<long long>(1, left.count()))) <= 0)
                continue;
            char buffer[4096];
            const ssize_t n = read(fds[0], buffer, sizeof buffer);
            if (n <= 0) {
                open = false;
                break;
            }
            pending.append(buffer, size_t(n));
            size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                const std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                char mark[256];
                long long us = 0;
                if (std::sscanf(line.c_str(), "startup-trace %255s %lld", mark, &us) == 2) {
                    seen.emplace(mark,
                        options.arrival ? secondsSince(start) * 1000.0 : double(us - t0) / 1000.0);
                } else {
                    std::fprintf(stderr, "%s\n", line.c_str());
                }
            }
        }
    };
    const auto waitFor = [&](const std::string &mark) {
        while (open && !seen.count(mark) && secondsSince(start) < options.timeoutSeconds)
            drain(0.05);
        return seen.count(mark) > 0;
    };

    int rc = 0;
    for (const std::string &m : options.marks) {
        if (!waitFor(m)) {
            std::fprintf(stderr, "bench_startup: no mark %s within %.0f s\n", m.c_str(),
                options.timeoutSeconds);
            rc = 1;
            break;
        }
    }
    if (rc == 0) {
        for (const std::string &m : options.marks)
            std::printf("mark %s %.1f\n", m.c_str(), seen[m]);
        if (!options.cpuAfter.empty() && options.cpuSeconds > 0) {
            drain(options.settleSeconds);
            const std::optional<double> c0 = cpuSeconds(pid);
            const auto w0 = Clock::now();
            drain(options.cpuSeconds);
            const std::optional<double> c1 = cpuSeconds(pid);
            if (c0 && c1)
                std::printf("cpu-s %.3f %.3f\n", *c1 - *c0, secondsSince(w0));
            else
                rc = 1;
        }
        drain(options.holdSeconds);
        // Its standard error closes only when it ends (the backend it starts gets none).
        if (!open) {
            std::fprintf(
                stderr, "bench_startup: %s ended before the measurement did\n", options.command[0]);
            rc = 1;
        } else if (const std::optional<long> hwm = statusKb(pid, "VmHWM"))
            std::printf("vmhwm-kb %ld\n", *hwm);
        else
            rc = 1;
    }
    std::fflush(stdout);
    endChildren();
    while (waitpid(-1, nullptr, 0) > 0) { }
    return rc;
}
