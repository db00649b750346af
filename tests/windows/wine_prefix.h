#pragma once

// A Wine prefix of the test's own for the Windows programs of `scripts/windows.sh --test-hooks`
// (VANTORELLE_WINDOWS_BIN), headless on the test's X server, and ways to look into it from the
// Linux side: its user folders, its registry, its processes.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>

class WinePrefix
{
public:
    static constexpr int kWaitMs = 120000;

    // Empty when the suite can run here, else why not.
    [[nodiscard]] static QString unavailable()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("wine")).isEmpty())
            return QStringLiteral("wine is not installed (Debian packages wine and wine64)");
        if (!QFile::exists(bin() + QStringLiteral("/vantorelle.exe")))
            return QStringLiteral("no Windows programs in VANTORELLE_WINDOWS_BIN; "
                                  "scripts/windows.sh --test-hooks builds them");
        return {};
    }
    [[nodiscard]] static QString bin() { return qEnvironmentVariable("VANTORELLE_WINDOWS_BIN"); }

    WinePrefix()
    {
        m_dir.setAutoRemove(qEnvironmentVariableIsEmpty("VANTORELLE_WINE_KEEP"));
        m_env = QProcessEnvironment::systemEnvironment();
        m_env.insert(QStringLiteral("WINEPREFIX"), m_dir.filePath(QStringLiteral("prefix")));
        m_env.insert(QStringLiteral("WINEDEBUG"), QStringLiteral("-all"));
        // Nothing here needs Mono or Gecko, which Wine would offer to download.
        m_env.insert(QStringLiteral("WINEDLLOVERRIDES"), QStringLiteral("mscoree,mshtml="));
        // Wine's shader compiler rejects the HLSL of Qt Quick's Direct3D 11 renderer, which then
        // draws the clear colour only: the software renderer draws what a user sees. (Named by
        // its older variable: Wine hands no QT_* variable to a Windows program.)
        m_env.insert(QStringLiteral("QMLSCENE_DEVICE"), QStringLiteral("software"));
        const QString display = qEnvironmentVariable("VANTORELLE_TEST_DISPLAY");
        if (!display.isEmpty())
            m_env.insert(QStringLiteral("DISPLAY"), display);
        int code = -1;
        m_bootOutput = wine({QStringLiteral("wineboot"), QStringLiteral("--init")}, &code);
        m_ready = code == 0;
        waitForServer();
    }
    ~WinePrefix()
    {
        QProcess p;
        p.setProcessEnvironment(m_env);
        p.start(QStringLiteral("wineserver"), {QStringLiteral("-k")});
        p.waitForFinished(kWaitMs);
    }
    WinePrefix(const WinePrefix &) = delete;
    WinePrefix &operator=(const WinePrefix &) = delete;

    [[nodiscard]] bool isReady() const { return m_ready; }
    [[nodiscard]] const QByteArray &bootOutput() const { return m_bootOutput; }
    [[nodiscard]] QProcessEnvironment environment() const { return m_env; }
    [[nodiscard]] QString path() const { return m_dir.path(); }

    // %LOCALAPPDATA% and %APPDATA% of the prefix's user.
    [[nodiscard]] QString userDir() const
    {
        return m_dir.filePath(QStringLiteral("prefix/drive_c/users/")
            + qEnvironmentVariable("USER", QStringLiteral("root")));
    }
    [[nodiscard]] QString localAppData() const
    {
        return userDir() + QStringLiteral("/AppData/Local");
    }
    [[nodiscard]] QString roamingAppData() const
    {
        return userDir() + QStringLiteral("/AppData/Roaming");
    }
    // The Windows name of a Linux path (Wine's Z: drive is /).
    [[nodiscard]] static QString windowsPath(const QString &path)
    {
        return QStringLiteral("Z:")
            + QDir::toNativeSeparators(path).replace(QLatin1Char('/'), QLatin1Char('\\'));
    }

    // `wine ARGS...` to its end; both streams.
    QByteArray wine(const QStringList &arguments, int *exitCode = nullptr) const
    {
        QProcess p;
        p.setProcessEnvironment(m_env);
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(QStringLiteral("wine"), arguments);
        p.waitForFinished(kWaitMs);
        if (exitCode)
            *exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        return p.readAll();
    }
    // The registry below `key` as regedit exports it (UTF-16 in the file; returned as text).
    [[nodiscard]] QString exportRegistry(const QString &key) const
    {
        const QString file = m_dir.filePath(QStringLiteral("export.reg"));
        QFile::remove(file);
        wine({QStringLiteral("reg"), QStringLiteral("export"), key, windowsPath(file),
            QStringLiteral("/y")});
        QFile f(file);
        if (!f.open(QIODevice::ReadOnly))
            return {};
        const QByteArray bytes = f.readAll();
        return QString::fromUtf16(
            reinterpret_cast<const char16_t *>(bytes.constData()), bytes.size() / 2);
    }
    // The raw bytes of the prefix's user registry as Wine keeps it on disk, once saved.
    [[nodiscard]] QByteArray userRegistryFile() const
    {
        waitForServer();
        QFile f(m_dir.filePath(QStringLiteral("prefix/user.reg")));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    // Linux pids of this prefix's Windows processes running `exeName` (Wine names a process's
    // first argument after its Windows image path, and hands WINEPREFIX down to the processes
    // it starts): other suites' prefixes run the same programs at the same time.
    [[nodiscard]] QList<qint64> pids(const QString &exeName) const
    {
        const QByteArray ours = "WINEPREFIX=" + m_env.value(QStringLiteral("WINEPREFIX")).toUtf8();
        QList<qint64> found;
        for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
            bool ok = false;
            const qint64 pid = entry.toLongLong(&ok);
            if (!ok)
                continue;
            QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
            if (!cmdline.open(QIODevice::ReadOnly))
                continue;
            const QString first = QString::fromUtf8(cmdline.readAll().split('\0').value(0));
            const QString image
                = first.section(QLatin1Char('\\'), -1).section(QLatin1Char('/'), -1);
            if (image.compare(exeName, Qt::CaseInsensitive) != 0)
                continue;
            QFile environ(QStringLiteral("/proc/%1/environ").arg(pid));
            if (environ.open(QIODevice::ReadOnly) && environ.readAll().split('\0').contains(ours))
                found << pid;
        }
        return found;
    }

private:
    // wineserver writes the registry to disk when it ends; -w waits for that.
    void waitForServer() const
    {
        QProcess p;
        p.setProcessEnvironment(m_env);
        p.start(QStringLiteral("wineserver"), {QStringLiteral("-w")});
        p.waitForFinished(kWaitMs);
    }

    QTemporaryDir m_dir;
    QProcessEnvironment m_env;
    QByteArray m_bootOutput;
    bool m_ready = false;
};
