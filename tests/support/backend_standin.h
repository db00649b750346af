#pragma once

// Processes named VantorelleBackend.exe for tests: a folder that holds a copy of the stand-in
// program under that name (and optionally its reply.json). Processes are looked at with
// backend_rig.h.
// The stand-in's path comes from the STANDIN_PATH compile definition.

#include "backend_rig.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QList>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <QTest>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace StandIn {

inline const QString kName = QStringLiteral("VantorelleBackend.exe");

// A folder that plays the app's directory, with the stand-in copied in under `name`.
class Folder
{
public:
    explicit Folder(const QString &name = kName, const QByteArray &replyJson = {})
        : m_name(name)
    {
        QFile::copy(QStringLiteral(STANDIN_PATH), executable());
        QFile::setPermissions(executable(),
            QFile::permissions(QStringLiteral(STANDIN_PATH)) | QFile::ExeOwner | QFile::ExeOther);
        if (!replyJson.isNull()) {
            QFile reply(m_dir.filePath(QStringLiteral("reply.json")));
            reply.open(QIODevice::WriteOnly);
            reply.write(replyJson);
        }
    }

    [[nodiscard]] bool isValid() const { return m_dir.isValid() && QFile::exists(executable()); }
    [[nodiscard]] QString path() const { return m_dir.path(); }
    [[nodiscard]] QString executable() const { return m_dir.filePath(m_name); }

    // Lets another user run the program and write its files here.
    void openToEveryone() const { ::chmod(QFile::encodeName(path()).constData(), 0777); }

    // Starts the program detached (through `wrapper` when given, which must exec it in
    // place) with the control key pair of this moment, and waits until it is set up; 0 when it
    // did not come up.
    qint64 launch(const QStringList &wrapper = {})
    {
        qint64 pid = 0;
        QStringList args = wrapper;
        args.append(executable());
        QProcess process;
        process.setProgram(args.takeFirst());
        process.setArguments(args);
        process.setWorkingDirectory(path());
        // As a backend launched by this run would be: it proves itself with this key pair.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QLatin1String(ControlIdentity::kCertificateVariable),
            QString::fromLatin1(BackendRig::controlIdentity().certificatePem));
        env.insert(QLatin1String(ControlIdentity::kKeyVariable),
            QString::fromLatin1(BackendRig::controlIdentity().keyPem));
        process.setProcessEnvironment(env);
        if (!process.startDetached(&pid))
            return 0;
        m_launched.append(pid);
        if (!waitUntilSetUp(pid))
            return 0;
        return pid;
    }

    // The folder's program reports ready.<pid> once it has started listening (or not).
    [[nodiscard]] bool waitUntilSetUp(qint64 pid) const
    {
        const QString ready = m_dir.filePath(QStringLiteral("ready.%1").arg(pid));
        QDeadlineTimer deadline(20000);
        while (!QFile::exists(ready) && !deadline.hasExpired() && BackendRig::isRunning(pid))
            QTest::qWait(10);
        return QFile::exists(ready);
    }

    // Request lines the program has answered, in order.
    [[nodiscard]] QList<QByteArray> requests() const
    {
        QFile log(m_dir.filePath(QStringLiteral("requests.log")));
        if (!log.open(QIODevice::ReadOnly))
            return {};
        QList<QByteArray> lines = log.readAll().split('\n');
        lines.removeAll(QByteArray());
        return lines;
    }

    // Ends whatever this folder launched that still runs.
    void killLaunched()
    {
        for (qint64 pid : std::as_const(m_launched)) {
            if (BackendRig::isRunning(pid))
                ::kill(pid_t(pid), SIGKILL);
        }
        m_launched.clear();
    }

    ~Folder() { killLaunched(); }

private:
    QTemporaryDir m_dir;
    QString m_name;
    QList<qint64> m_launched;
};

} // namespace StandIn
