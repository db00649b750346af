#pragma once

// Another user's program on the app's control port: foreign_listener (tests/api) run as nobody,
// and what it recorded. Needs root and setpriv; use it inside a NetNamespace.

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <unistd.h>

class ForeignListener
{
public:
    static constexpr int kWaitMs = 30000;

    // Empty when a test can run one here, else why not.
    [[nodiscard]] static QString unavailable()
    {
        if (::geteuid() != 0)
            return QStringLiteral("needs root: the listener runs as nobody");
        if (QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
            return QStringLiteral("setpriv (util-linux) is missing");
        return {};
    }

    ~ForeignListener()
    {
        m_process.kill();
        m_process.waitForFinished(kWaitMs);
    }

    // Starts it in mode (plain, tls, toggle, seize) on address:60703 and waits until it holds
    // the port (seize: until it waits for it).
    [[nodiscard]] bool start(
        const QByteArray &mode, const QString &address = QStringLiteral("127.0.0.1"))
    {
        // nobody must be able to run it: a copy outside the build tree's folders.
        QFile::setPermissions(m_bin.path(),
            QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther
                | QFile::ExeOther);
        const QString helper = m_bin.filePath(QStringLiteral("foreign_listener"));
        if (!QFile::copy(
                QCoreApplication::applicationDirPath() + QStringLiteral("/foreign_listener"),
                helper))
            return false;
        m_process.start(QStandardPaths::findExecutable(QStringLiteral("setpriv")),
            {"--reuid=nobody", "--regid=nogroup", "--clear-groups", helper, QStringLiteral("60703"),
                QString::fromLatin1(mode), address});
        const QByteArray ready = mode == "seize" ? "waiting\n" : "listening\n";
        QElapsedTimer clock;
        clock.start();
        while (!heard().contains(ready) && clock.elapsed() < kWaitMs) {
            if (m_process.state() == QProcess::NotRunning)
                return false;
            m_process.waitForReadyRead(100);
        }
        return m_heard.contains(ready);
    }

    // Everything it printed so far.
    QByteArray heard()
    {
        m_heard += m_process.readAllStandardOutput();
        return m_heard;
    }

    // Empty when nothing of a request reached it: no TLS session completed with it and no read
    // holding an HTTP request, the Authorization header or any of secrets; else what it got.
    [[nodiscard]] QString leak(const QList<QByteArray> &secrets)
    {
        m_process.waitForReadyRead(300);
        QList<QByteArray> wanted = {"Bearer", "/host/", "HTTP/1."};
        wanted += secrets;
        for (const QByteArray &line : heard().split('\n')) {
            if (line == "encrypted")
                return QStringLiteral("a TLS session was completed with it");
            if (!line.startsWith("bytes "))
                continue;
            const QByteArray bytes = QByteArray::fromHex(line.sliced(6));
            for (const QByteArray &secret : std::as_const(wanted)) {
                if (bytes.contains(secret))
                    return QStringLiteral("it read %1").arg(QString::fromLatin1(secret));
            }
        }
        return {};
    }

private:
    QTemporaryDir m_bin;
    QProcess m_process;
    QByteArray m_heard;
};
