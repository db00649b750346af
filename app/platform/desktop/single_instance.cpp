#include "platform/desktop/single_instance.h"

#include "common/runtime_dir.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>

#ifdef Q_OS_WIN
#include <qt_windows.h>
#endif

namespace {

constexpr QByteArrayView kRaise = "raise\n";
constexpr int kAskForMs = 3000;
// sockaddr_un holds 108 bytes, the end included.
constexpr qsizetype kMaxSocketPath = 100;

// The local socket's name: a path in the private folder on Unix; on Windows a pipe name of
// this user (pipes share one namespace), which listen() restricts to this user.
QString serverName(const QString &folder)
{
#ifdef Q_OS_WIN
    Q_UNUSED(folder);
    QString user
        = qEnvironmentVariable("USERDOMAIN") + QLatin1Char('.') + qEnvironmentVariable("USERNAME");
    user.replace(QLatin1Char('\\'), QLatin1Char('.'));
    return QStringLiteral("vantorelle-app-") + user;
#else
    const QString path = folder + QStringLiteral("/app.socket");
    if (path.size() <= kMaxSocketPath)
        return path;
    // Too long for a socket: a short folder that is this user's alone, or no socket at all.
    const QString shortFolder = RuntimeDir::shortPrivateFolder(QStringLiteral("vantorelle-app"));
    if (shortFolder.isEmpty())
        return {};
    return shortFolder + QStringLiteral("/app.socket");
#endif
}

} // namespace

QString SingleInstance::folder()
{
#ifdef Q_OS_WIN
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
#else
    if (const QString runtime = RuntimeDir::privateOrEmpty(); !runtime.isEmpty())
        return runtime + QStringLiteral("/Vantorelle");
    const QString local = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    return local.isEmpty() ? QString() : local + QStringLiteral("/run");
#endif
}

QString SingleInstance::socketName()
{
    return serverName(folder());
}

SingleInstance::SingleInstance()
    : m_folder(folder())
{ }

SingleInstance::~SingleInstance()
{
    if (m_server)
        m_server->close();
}

bool SingleInstance::claim()
{
    if (m_folder.isEmpty() || !QDir().mkpath(m_folder))
        return true;
    QFile::setPermissions(m_folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    m_lock = std::make_unique<QLockFile>(m_folder + QStringLiteral("/app.lock"));
    // Held for the whole run: never stale by age, only when its holder is gone.
    m_lock->setStaleLockTime(0);
    if (m_lock->tryLock(0))
        return true;
    if (m_lock->error() != QLockFile::LockFailedError) {
        m_lock.reset();
        return true; // no lock to be had: nothing to enforce it with
    }
    m_lock.reset();

#ifdef Q_OS_WIN
    // Windows lets only the foreground process hand the foreground on.
    AllowSetForegroundWindow(ASFW_ANY);
#endif
    // The first may still be starting: its socket listens once its window exists.
    const QString name = serverName(m_folder);
    const QDeadlineTimer deadline(name.isEmpty() ? 0 : kAskForMs);
    while (!deadline.hasExpired()) {
        QLocalSocket socket;
        socket.connectToServer(name);
        if (socket.waitForConnected(500)) {
            socket.write(kRaise.data(), kRaise.size());
            socket.waitForBytesWritten(1000);
            socket.disconnectFromServer();
            break;
        }
        QThread::msleep(100);
    }
    return false;
}

void SingleInstance::serve(QWindow *window)
{
    if (!m_lock)
        return;
    m_window = window;
    const QString name = serverName(m_folder);
    if (name.isEmpty())
        return;
    m_server = std::make_unique<QLocalServer>();
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    // The lock is ours: a socket file left there belongs to a run that has ended.
    QLocalServer::removeServer(name);
    if (!m_server->listen(name))
        return;
    QObject::connect(m_server.get(), &QLocalServer::newConnection, m_server.get(), [this] {
        while (QLocalSocket *socket = m_server->nextPendingConnection()) {
            QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
                if (socket->canReadLine() && socket->readLine(64) == kRaise.toByteArray())
                    raise();
                if (socket->bytesAvailable() > 64)
                    socket->abort();
            });
        }
    });
}

void SingleInstance::raise()
{
    if (!m_window)
        return;
    m_window->setWindowStates(m_window->windowStates() & ~Qt::WindowMinimized);
    m_window->show();
    m_window->raise();
    m_window->requestActivate();
}
