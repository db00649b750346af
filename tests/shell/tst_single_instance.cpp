// The single-instance lock and socket where the runtime folder's path is too long for a Unix
// socket: the socket goes to a short folder of this user's own, never to a name in the shared
// temporary folder that another user could have taken first.
#include "platform/desktop/single_instance.h"

#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr uid_t kNobody = 65534;

// A private runtime folder whose path leaves no room for a socket in it.
QString longRuntimeDir(const QTemporaryDir &base)
{
    const QString dir = base.path() + QLatin1Char('/') + QString(120, QLatin1Char('r'));
    QDir().mkpath(dir);
    ::chmod(QFile::encodeName(dir).constData(), 0700);
    return dir;
}

QString fallbackFolder()
{
    return QDir::tempPath() + QStringLiteral("/vantorelle-app-%1").arg(::geteuid());
}
} // namespace

class TestSingleInstance : public QObject
{
    Q_OBJECT

    QTemporaryDir m_base;
    QByteArray m_runtimeBefore;

private slots:
    void init()
    {
        m_runtimeBefore = qgetenv("XDG_RUNTIME_DIR");
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(longRuntimeDir(m_base)));
        QDir(fallbackFolder()).removeRecursively();
    }
    void cleanup()
    {
        QDir(fallbackFolder()).removeRecursively();
        qputenv("XDG_RUNTIME_DIR", m_runtimeBefore);
    }

    void longRuntimePathPutsTheSocketInAPrivateFolder()
    {
        const QString name = SingleInstance::socketName();
        QVERIFY2(!name.isEmpty() && name.size() < 100, qPrintable(name));
        SingleInstance first;
        QVERIFY(first.claim());
        first.serve(nullptr);
        struct stat folder;
        QCOMPARE(::lstat(QFile::encodeName(QFileInfo(name).path()).constData(), &folder), 0);
        QVERIFY2(S_ISDIR(folder.st_mode) && folder.st_uid == ::geteuid()
                && (folder.st_mode & 0777) == 0700,
            qPrintable(QStringLiteral("%1 is in a folder of mode %2, owner %3")
                           .arg(name)
                           .arg(folder.st_mode & 07777, 0, 8)
                           .arg(folder.st_uid)));
        QLocalSocket later;
        later.connectToServer(name);
        QVERIFY(later.waitForConnected(3000));
        SingleInstance second;
        QVERIFY(!second.claim());
    }

    // Another user made the short folder first, with a socket of theirs in it: nothing goes
    // there, and no socket is served at all.
    void shortFolderTakenByAnotherUserIsNotUsed()
    {
        if (::geteuid() != 0)
            QSKIP("needs root: the folder is made as nobody's");
        const QString taken = fallbackFolder();
        QVERIFY(QDir().mkpath(taken));
        ::chmod(QFile::encodeName(taken).constData(), 0777);
        QLocalServer squatter;
        QVERIFY(squatter.listen(taken + QStringLiteral("/app.socket")));
        for (const QString &p : {taken, taken + QStringLiteral("/app.socket")})
            QCOMPARE(::chown(QFile::encodeName(p).constData(), kNobody, kNobody), 0);

        QCOMPARE(SingleInstance::socketName(), QString());
        SingleInstance first;
        QVERIFY(first.claim());
        first.serve(nullptr);
        SingleInstance second;
        QVERIFY(!second.claim());
        QTest::qWait(200);
        QVERIFY(!squatter.hasPendingConnections());
    }
};

QTEST_GUILESS_MAIN(TestSingleInstance)
#include "tst_single_instance.moc"
