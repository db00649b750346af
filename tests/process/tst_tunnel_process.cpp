#include "backend_standin.h"

#include "common/console.h"
#include "process/tunnel_process.h"

#include <QCoroTask>
#include <QFileInfo>
#include <QScopeGuard>
#include <QSettings>
#include <QTest>

#include <csignal>
#include <pthread.h>
#include <unistd.h>

// Runs the tunnel_child helper and collects what it writes.
struct ChildRun
{
    int exitCode = -1;
    QProcess::ExitStatus exitStatus = QProcess::CrashExit;
    QString output;
    // Stays empty when the text after "pid " is not a number, which lets a test tell "no backend"
    // from a helper that printed no such line.
    std::optional<qint64> backendPid; // from its "pid <n>" line

    // Blocks until the helper ends, for at most 60 seconds. After that it is killed and waited for
    // again, so the exit data and the output are read from a finished process; a killed helper
    // gives CrashExit, which fails the callers that compare exitStatus.
    static ChildRun run(const QStringList &arguments)
    {
        ChildRun r;
        QProcess child;
        child.start(QStringLiteral(TUNNEL_CHILD_PATH), arguments);
        if (!child.waitForFinished(60000)) {
            child.kill();
            child.waitForFinished();
        }
        r.exitCode = child.exitCode();
        r.exitStatus = child.exitStatus();
        r.output = QString::fromUtf8(child.readAllStandardOutput());
        const QStringList lines = r.output.split(QLatin1Char('\n'));
        for (const QString &line : lines) {
            bool ok = false;
            // Takes everything after the first space: "pid 4711" gives 4711, while "pid 4711 x"
            // fails to convert and is passed over. If several lines match, the last one wins.
            const qint64 pid = line.section(QLatin1Char(' '), 1).toLongLong(&ok);
            if (line.startsWith(QLatin1String("pid ")) && ok)
                r.backendPid = pid;
        }
        return r;
    }
};

// Needed for the enum to be carried in a QTest data column and fetched again.
Q_DECLARE_METATYPE(AppLifecycleState)

class TestTunnelProcess : public QObject
{
    Q_OBJECT

    QStringList m_lines;

    // Spins the event loop until the coroutine has finished, so the checks after it see the final
    // state.
    static void start() { QCoro::waitFor(TunnelProcess::startBackendProcess()); }

private slots:
    void init()
    {
        m_lines.clear();
        Console::setSink([this](const QString &line) { m_lines.append(line); });
    }

    // Runs after a failed or skipped test too, so a backend started there does not leak into the
    // next one. The sink goes last: it captures this object, and lines written by the stop still
    // have somewhere to go.
    void cleanup()
    {
        TunnelProcess::stopBackendProcess();
        TunnelProcess::setSearchDirForTesting(std::nullopt);
        Console::setSink({});
    }

    void startWhenNoneRuns()
    {
        StandIn::Folder appDir;
        QVERIFY(appDir.isValid());
        TunnelProcess::setSearchDirForTesting(appDir.path());
        start();
        QCOMPARE(m_lines, QStringList());
        const std::optional<qint64> pid = TunnelProcess::backendPid();
        QVERIFY(pid);
        QVERIFY(StandIn::isRunning(*pid));
        QCOMPARE(StandIn::executableOf(*pid), appDir.executable());
        // Comparing the whole list also catches a second launch, which the checks on the one pid
        // would miss.
        QCOMPARE(StandIn::runningNamed(StandIn::kName), QList<qint64> {*pid});
    }

    void runningBackendIsKilledBeforeTheLaunch()
    {
        StandIn::Folder earlierRun;
        StandIn::Folder appDir;
        const qint64 old = earlierRun.launch();
        QVERIFY(old);
        TunnelProcess::setSearchDirForTesting(appDir.path());
        start();
        QCOMPARE(m_lines, QStringList());
        // Checked at once, without polling: the start has to wait for the old process to be gone
        // before it returns.
        QVERIFY(!StandIn::isRunning(old));
        // Launched after the kill: the kill would have ended it too.
        const std::optional<qint64> pid = TunnelProcess::backendPid();
        QVERIFY(pid);
        QVERIFY(StandIn::isRunning(*pid));
        QCOMPARE(StandIn::executableOf(*pid), appDir.executable());
        QCOMPARE(StandIn::runningNamed(StandIn::kName), QList<qint64> {*pid});
    }

    // The kernel cuts a process name to 15 characters, so both names here read "VantorelleBacke"
    // in comm. The "longer name" row fails if the match rests on that alone. On Linux the exe link
    // of a running process whose file was removed ends in " (deleted)", and the first row wants
    // such a process matched all the same.
    void killMatchesExecutableOfCurrentUser_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("deleteFile");
        QTest::addColumn<bool>("otherUser");
        QTest::addColumn<bool>("killed");
        QTest::newRow("file removed since its start") << StandIn::kName << true << false << true;
        // Same first 15 characters, so the same /proc/PID/comm.
        QTest::newRow("longer name")
            << QStringLiteral("VantorelleBackend.exe.old") << false << false << false;
        QTest::newRow("another user's") << StandIn::kName << false << true << false;
    }

    void killMatchesExecutableOfCurrentUser()
    {
        QFETCH(QString, name);
        QFETCH(bool, deleteFile);
        QFETCH(bool, otherUser);
        QFETCH(bool, killed);
        QStringList wrapper;
        if (otherUser) {
            if (::getuid() != 0)
                QSKIP("needs root to run a process as another user");
            // setpriv changes the ids and then replaces itself with the command it is given, so no
            // wrapper process stays in between.
            wrapper = QStringList {QStringLiteral("setpriv"), QStringLiteral("--reuid=65534"),
                QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups")};
        }
        StandIn::Folder other(name);
        StandIn::Folder appDir;
        // Has to come before the launch, because the other user must be able to reach and run the
        // copy.
        if (otherUser)
            other.openToEveryone();
        const qint64 pid = other.launch(wrapper);
        QVERIFY(pid);
        if (deleteFile)
            QVERIFY(QFile::remove(other.executable()));
        TunnelProcess::setSearchDirForTesting(appDir.path());
        start();
        QCOMPARE(m_lines, QStringList());
        // For "longer name" the process still runs, so the left side is false and equals killed.
        QCOMPARE(!StandIn::isRunning(pid), killed);
        QVERIFY(TunnelProcess::backendPid());
        QVERIFY(StandIn::isRunning(*TunnelProcess::backendPid()));
    }

    void missingExecutableLeavesNoHandle()
    {
        QTemporaryDir emptyDir;
        TunnelProcess::setSearchDirForTesting(emptyDir.path());
        start();
        QCOMPARE(m_lines.size(), 1);
        QVERIFY2(m_lines[0].startsWith(QLatin1String("Failed to start VantorelleBackend.exe: ")),
            qPrintable(m_lines[0]));
        // The line has to carry a reason after the prefix, not just the prefix.
        QVERIFY(
            m_lines[0].size() > QStringLiteral("Failed to start VantorelleBackend.exe: ").size());
        QVERIFY(!TunnelProcess::backendPid());

        // A later stop has nothing to end: a process of that name that it did not start lives on.
        StandIn::Folder bystander;
        const qint64 pid = bystander.launch();
        QVERIFY(pid);
        TunnelProcess::stopBackendProcess();
        // Gives a wrongly sent signal time to take effect; checked at once, a dying process could
        // still pass as running.
        QTest::qWait(200);
        QVERIFY(StandIn::isRunning(pid));
        QCOMPARE(m_lines.size(), 1);
    }

    void stopEndsOwnBackendOnceAndNothingElse()
    {
        StandIn::Folder appDir;
        TunnelProcess::setSearchDirForTesting(appDir.path());
        start();
        const std::optional<qint64> own = TunnelProcess::backendPid();
        QVERIFY(own);
        QVERIFY(appDir.waitUntilSetUp(*own));
        // Launched only after the start, which would otherwise have killed it as an earlier
        // backend of the same name.
        StandIn::Folder bystanderDir;
        const qint64 bystander = bystanderDir.launch();
        QVERIFY(bystander);

        TunnelProcess::stopBackendProcess();
        QVERIFY(!TunnelProcess::backendPid());
        // The handle is dropped at once, but the process may take a while to end, so its end is
        // polled for.
        QTRY_VERIFY_WITH_TIMEOUT(!StandIn::isRunning(*own), 10000);
        QVERIFY(StandIn::isRunning(bystander));

        // With the handle already cleared, a second stop must find nothing to end and must not
        // fall back to searching by name.
        TunnelProcess::stopBackendProcess();
        QTest::qWait(200);
        QVERIFY(StandIn::isRunning(bystander));
        QCOMPARE(m_lines, QStringList());
    }

    void launchedBackendOutlivesTheAppAndIsEndedByTheNextStart()
    {
        StandIn::Folder firstRunDir;
        // The helper has exited by the time this returns, so a backend still running has outlived
        // the process that launched it.
        const ChildRun first = ChildRun::run({QStringLiteral("detach"), firstRunDir.path()});
        QCOMPARE(first.exitStatus, QProcess::NormalExit);
        QCOMPARE(first.exitCode, 0);
        QVERIFY2(first.backendPid, qPrintable(first.output));
        QVERIFY(firstRunDir.waitUntilSetUp(*first.backendPid));
        QVERIFY(StandIn::isRunning(*first.backendPid));

        StandIn::Folder appDir;
        TunnelProcess::setSearchDirForTesting(appDir.path());
        start();
        QVERIFY(!StandIn::isRunning(*first.backendPid));
        QVERIFY(TunnelProcess::backendPid());
        QCOMPARE(
            StandIn::runningNamed(StandIn::kName), QList<qint64> {*TunnelProcess::backendPid()});
    }

    void exitAppEndsBackendKeepsPreferencesAndExitsWithZero_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("withBackend");
        QTest::newRow("backend started") << QStringLiteral("exit") << true;
        QTest::newRow("no backend") << QStringLiteral("exit") << false;
        QTest::newRow("called from QML") << QStringLiteral("qml-exit") << true;
    }

    void exitAppEndsBackendKeepsPreferencesAndExitsWithZero()
    {
        QFETCH(QString, mode);
        QFETCH(bool, withBackend);
        StandIn::Folder appDir;
        const QString ini = appDir.path() + QStringLiteral("/prefs.ini");
        const ChildRun run
            = ChildRun::run({mode, withBackend ? appDir.path() : QStringLiteral("-"), ini});
        QCOMPARE(run.exitStatus, QProcess::NormalExit);
        QCOMPARE(run.exitCode, 0);
        // Wanted without a backend as well: it proves that the helper got as far as reporting, so
        // an empty backendPid means that none was started.
        QVERIFY2(run.output.contains(QLatin1String("pid ")), qPrintable(run.output));
        QCOMPARE(bool(run.backendPid), withBackend);
        if (withBackend)
            QTRY_VERIFY_WITH_TIMEOUT(!StandIn::isRunning(*run.backendPid), 10000);
        QCOMPARE(StandIn::runningNamed(StandIn::kName), QList<qint64>());
        QSettings stored(ini, QSettings::IniFormat);
        QCOMPARE(stored.value(QStringLiteral("host.rememberMe")), QVariant(true));
    }

    void killThatCannotRunIsReportedAndTheLaunchFollows()
    {
        StandIn::Folder appDir;
        const ChildRun run = ChildRun::run({QStringLiteral("no-proc"), appDir.path()});
        // Looked at before the other checks, so a machine without the needed rights skips the test
        // instead of failing it.
        if (run.exitCode == 4)
            QSKIP("no private mount namespace here (needs root)");
        QCOMPARE(run.exitCode, 0);
        QVERIFY2(run.output.startsWith(
                     QLatin1String("Unable to kill existing process: Cannot list processes: ")),
            qPrintable(run.output));
        QVERIFY2(run.backendPid, qPrintable(run.output));
        // The backend belongs to the helper, so this process has no handle on it and cleanup would
        // leave it running. It is therefore killed by pid here.
        QVERIFY(appDir.waitUntilSetUp(*run.backendPid));
        ::kill(pid_t(*run.backendPid), SIGKILL);
    }

    void closingTheWindowEndsTheBackend()
    {
        StandIn::Folder appDir;
        const ChildRun run = ChildRun::run({QStringLiteral("window"), appDir.path()});
        QCOMPARE(run.exitStatus, QProcess::NormalExit);
        QCOMPARE(run.exitCode, 0);
        QVERIFY2(run.backendPid, qPrintable(run.output));
        QTRY_VERIFY_WITH_TIMEOUT(!StandIn::isRunning(*run.backendPid), 10000);
    }

    void backendIsLookedForInTheAppDirectoryThenOnPath_data()
    {
        QTest::addColumn<bool>("inAppDir");
        QTest::addColumn<bool>("onPath");
        QTest::addColumn<bool>("inCurrentDir");
        QTest::addColumn<QString>("found"); // "app", "path" or "" (none)
        QTest::newRow("app directory first") << true << true << true << QStringLiteral("app");
        QTest::newRow("then PATH") << false << true << true << QStringLiteral("path");
        QTest::newRow("never the current directory") << false << false << true << QString();
        QTest::newRow("nowhere") << false << false << false << QString();
    }

    void backendIsLookedForInTheAppDirectoryThenOnPath()
    {
        QFETCH(bool, inAppDir);
        QFETCH(bool, onPath);
        QFETCH(bool, inCurrentDir);
        QFETCH(QString, found);
        QTemporaryDir appDir, pathDir, currentDir, emptyDir;
        const auto place = [](const QTemporaryDir &dir) {
            const QString file = dir.filePath(StandIn::kName);
            QVERIFY(QFile::copy(QStringLiteral(STANDIN_PATH), file));
        };
        if (inAppDir)
            place(appDir);
        if (onPath)
            place(pathDir);
        if (inCurrentDir)
            place(currentDir);
        // Both are put back before the comparison, because a failed QCOMPARE returns from the test
        // and would leave them changed for the tests that follow.
        const QString savedPath = qEnvironmentVariable("PATH");
        const QString savedCwd = QDir::currentPath();
        // Empty and relative entries stand for the current directory.
        qputenv("PATH",
            QFile::encodeName(QStringLiteral("::.:%1:%2").arg(emptyDir.path(), pathDir.path())));
        // In the "then PATH" row the entries "", "" and "." would all lead to the copy in this
        // directory. They have to be passed over, then the empty directory yields nothing, and the
        // copy in pathDir is found.
        QDir::setCurrent(currentDir.path());
        const std::optional<QString> located
            = ProcessControl::locateProgram(StandIn::kName, appDir.path());
        QDir::setCurrent(savedCwd);
        qputenv("PATH", QFile::encodeName(savedPath));
        const QString expected = found == QLatin1String("app") ? appDir.filePath(StandIn::kName)
            : found == QLatin1String("path")                   ? pathDir.filePath(StandIn::kName)
                                                               : QString();
        QCOMPARE(located.value_or(QString()), expected);
    }

#ifdef Q_OS_LINUX
    // What a detached start promises, from the started process's side: no streams of ours, a
    // session of its own, no signal ignored or blocked because this process does so, and it is
    // gone from the process table once it ends, not left a zombie.
    void detachedStartGivesACleanProcessThatIsReapedWhenItEnds()
    {
        const std::optional<QString> sleepBin
            = ProcessControl::locateProgram(QStringLiteral("sleep"), QStringLiteral("/usr/bin"));
        QVERIFY(sleepBin);
        // An ignored signal stays ignored and a blocked one stays blocked across fork and exec.
        // Both are set here so that a start that fails to reset them is caught.
        const auto pipeWas = ::signal(SIGPIPE, SIG_IGN);
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGUSR1);
        QVERIFY(::pthread_sigmask(SIG_BLOCK, &blocked, nullptr) == 0);
        const auto restore = qScopeGuard([&blocked, pipeWas] {
            ::pthread_sigmask(SIG_UNBLOCK, &blocked, nullptr);
            ::signal(SIGPIPE, pipeWas);
        });
        const ProcessControl::ProcessHandle p
            = ProcessControl::startDetached(*sleepBin, {QStringLiteral("30")});
        // Ends the sleeper when a check returns early; on a full pass it runs again after the
        // process has gone. Being declared after the other guard, it runs before the signals are
        // restored.
        const auto end = qScopeGuard([p] { ProcessControl::terminate(p); });
        QVERIFY(p.pid > 0);
        QVERIFY(p.startTime != 0);
        const QString proc = QStringLiteral("/proc/%1/").arg(p.pid);
        // Until exec has happened the link still names this test's own binary, so it is polled.
        // The descriptors are read only after that.
        QTRY_COMPARE(QFile::symLinkTarget(proc + QStringLiteral("exe")), *sleepBin);
        for (const char *fd : {"0", "1", "2"})
            QCOMPARE(QFile::symLinkTarget(proc + QStringLiteral("fd/") + QLatin1String(fd)),
                QStringLiteral("/dev/null"));
        QFile stat(proc + QStringLiteral("stat"));
        QVERIFY(stat.open(QIODevice::ReadOnly));
        // The name may itself hold spaces or brackets, so the split starts after the last ")".
        // From "4711 (sleep) S 1 4711 4711 0" come S, 1, 4711, 4711, and index 3 is the session.
        const QByteArray text = stat.readAll();
        // After the name: state, parent, process group, session.
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        QVERIFY(fields.value(3).toLongLong() > 0);
        QVERIFY(fields.value(3).toLongLong() != ::getsid(0));
        QFile status(proc + QStringLiteral("status"));
        QVERIFY(status.open(QIODevice::ReadOnly));
        const QByteArray lines = status.readAll();
        // The 3 counts the newline, the colon and the tab around the key, so for SigIgn the 16 hex
        // digits start 9 characters on. A missing key gives all bits set, which fails the checks
        // below instead of passing them.
        const auto mask = [&lines](const QByteArray &key) {
            const qsizetype at = lines.indexOf("\n" + key + ":\t");
            return at < 0 ? ~0ULL : lines.mid(at + key.size() + 3, 16).toULongLong(nullptr, 16);
        };
        // Signal n is bit n - 1: SIGPIPE, 13 on Linux, is 1 << 12, or 0x1000.
        const auto bit = [](int signal) { return 1ULL << (signal - 1); };
        QCOMPARE(mask("SigIgn") & bit(SIGPIPE), 0ULL);
        QCOMPARE(mask("SigBlk") & bit(SIGUSR1), 0ULL);

        ProcessControl::terminate(p);
        // A zombie keeps its /proc directory until it is reaped, so the directory going away
        // proves more than the end of the process.
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(proc), 10000);
    }
#endif

    void lifecycleHandlerActsOnDetachedOnly_data()
    {
        QTest::addColumn<AppLifecycleState>("state");
        QTest::addColumn<int>("calls");
        QTest::newRow("resumed") << AppLifecycleState::Resumed << 0;
        QTest::newRow("inactive") << AppLifecycleState::Inactive << 0;
        QTest::newRow("hidden") << AppLifecycleState::Hidden << 0;
        QTest::newRow("paused") << AppLifecycleState::Paused << 0;
        QTest::newRow("detached") << AppLifecycleState::Detached << 1;
    }

    void lifecycleHandlerActsOnDetachedOnly()
    {
        QFETCH(AppLifecycleState, state);
        QFETCH(int, calls);
        int count = 0;
        LifecycleEventHandler handler([&count] { ++count; });
        handler.didChangeAppLifecycleState(state);
        // Compared right after the call, so the handler must run its callback before returning and
        // not queue it.
        QCOMPARE(count, calls);
    }
};

// Provides a QCoreApplication without a GUI, so the tests need no display but still have the event
// loop that the waits rely on.
QTEST_GUILESS_MAIN(TestTunnelProcess)
#include "tst_tunnel_process.moc"
