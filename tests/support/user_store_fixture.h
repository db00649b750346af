#pragma once

// The stores the host start screen remembers the user in, as a test sees them: the real
// preference file under XDG_CONFIG_HOME and the real Secret Service of the test's D-Bus
// session, looked at with QSettings, the file's bytes and secret-tool.

#include "platform/stores/credential_storage.h"
#include "platform/stores/preference_store.h"
#include "screens/host_start_view_model.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QVariantMap>
#include <memory>
#include <optional>

namespace UserStore {

inline const QString kRememberMe = QStringLiteral("host.rememberMe");
inline const QString kPeerID = QStringLiteral("host.peerID");
inline const QString kPassword = QStringLiteral("host.password");
inline const QString kAuthorization = QStringLiteral("host.authorization");

// Every test executable gets its own preference folder; QSettings reads the variable once,
// so call this before anything opens a QSettings.
inline void isolatePreferences(QTemporaryDir &dir)
{
    QVERIFY(dir.isValid());
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir.path()));
}

// The user's folders the run has set (HOME and the XDG ones), where no secret may land.
inline QStringList userFolders()
{
    QStringList folders;
    for (const char *name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
        if (qEnvironmentVariableIsSet(name))
            folders.append(qEnvironmentVariable(name));
    }
    return folders;
}

// Files under the folders whose bytes contain needle.
inline QStringList filesContaining(const QStringList &folders, const QByteArray &needle)
{
    QStringList hits;
    for (const QString &folder : folders) {
        QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile f(it.next());
            if (f.open(QIODevice::ReadOnly) && f.readAll().contains(needle))
                hits.append(f.fileName());
        }
    }
    return hits;
}

// A view model whose restore of the remembered user has ended; null when it does not end.
inline std::unique_ptr<HostStartViewModel> restoredViewModel()
{
    auto vm = std::make_unique<HostStartViewModel>();
    QSignalSpy loaded(vm.get(), &HostStartViewModel::savedUserLoaded);
    if (!vm->hasLoadedSavedUser() && !loaded.wait(20000))
        return nullptr;
    return vm;
}

inline QSettings settings()
{
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, PreferenceStore::kOrganization,
        PreferenceStore::kApplication);
}

// Looked up once: opening a QSettings on the file would sync what the app has pending.
inline QString preferenceFile()
{
    static const QString path = settings().fileName();
    return path;
}

inline QByteArray preferenceFileBytes()
{
    QFile f(preferenceFile());
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

// The value written on the key's line of the ini file; nothing when the line is missing.
inline std::optional<QByteArray> preferenceFileValue(const QString &key)
{
    const QByteArray prefix = key.toUtf8() + '=';
    for (const QByteArray &line : preferenceFileBytes().split('\n')) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed();
    }
    return std::nullopt;
}

// Runs secret-tool in the test's session; the exit code and standard output.
inline QPair<int, QByteArray> secretTool(const QStringList &arguments)
{
    QProcess p;
    p.start(QStringLiteral("secret-tool"), arguments);
    if (!p.waitForFinished(20000))
        return {-1, {}};
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput()};
}

// What the Secret Service holds for the app under key, read past QtKeychain.
inline std::optional<QByteArray> secretFor(const QString &key)
{
    const auto [code, out] = secretTool({QStringLiteral("lookup"), QStringLiteral("server"),
        CredentialStorage::kService, QStringLiteral("user"), key});
    if (code != 0)
        return std::nullopt;
    // Only a terminal gets a line break after the secret; be safe either way.
    return out.endsWith('\n') ? out.chopped(1) : out;
}

// Every item the Secret Service holds for the app, as secret-tool prints it.
inline QByteArray allSecretsOfTheApp()
{
    return secretTool({QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("server"),
                          CredentialStorage::kService})
        .second;
}

// No preference file and no secret of the app.
inline void clear()
{
    QSettings s = settings();
    s.clear();
    s.sync();
    QFile::remove(s.fileName());
    CredentialStorage::remove(kPassword);
    CredentialStorage::remove(kAuthorization);
    QVERIFY(CredentialStorage::waitForPendingJobs(QDeadlineTimer(20000)));
    QVERIFY(!secretFor(kPassword));
    QVERIFY(!secretFor(kAuthorization));
}

// What an earlier run left: preference values by key and secrets by key.
inline void seed(const QVariantMap &preferences, const QVariantMap &secrets)
{
    QSettings s = settings();
    for (auto it = preferences.cbegin(); it != preferences.cend(); ++it)
        s.setValue(it.key(), it.value());
    s.sync();
    QCOMPARE(s.status(), QSettings::NoError);
    for (auto it = secrets.cbegin(); it != secrets.cend(); ++it)
        CredentialStorage::write(it.key(), it.value().toString());
    QVERIFY(CredentialStorage::waitForPendingJobs(QDeadlineTimer(20000)));
    for (auto it = secrets.cbegin(); it != secrets.cend(); ++it)
        QCOMPARE(secretFor(it.key()), std::optional<QByteArray>(it.value().toString().toUtf8()));
}

} // namespace UserStore
