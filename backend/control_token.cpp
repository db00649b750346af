/*
 * Provides the control port's secret and TLS identity, taken from the environment or freshly made,
 * and publishes them as two files for the user's own scripts. fromEnvironment() builds the object,
 * write() saves the files and remembers the path, and remove(), which the destructor also calls,
 * deletes them again. Before deleting, each file is compared with what this object holds, so files
 * that another backend has since written stay in place.
 */
#include "control_token.h"

#include "common/constant_time.h"
#include "common/runtime_dir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QStandardPaths>

#include <array>

#ifdef Q_OS_WIN
#include <qt_windows.h>
#else
#include <cstdlib>
#include <cstring>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// On a folder the execute permission is the right to enter it; without it the owner could not open
// the files inside.
constexpr QFile::Permissions kOwnerOnlyFolder
    = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
constexpr QFile::Permissions kOwnerOnlyFile = QFile::ReadOwner | QFile::WriteOwner;
// Bounds what remove() reads back. A token of at most 256 characters and its newline fit easily; a
// certificate file longer than this compares unequal and is left alone.
constexpr qint64 kMaxFileBytes = 4096;

bool isTokenChar(char c)
{
    // RFC 6750's b64token, without the trailing '=' padding that only may end it.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'
        || c == '.' || c == '_' || c == '~' || c == '+' || c == '/';
}

// Removes the variable, value included: on Linux /proc/PID/environ shows the environment's
// original bytes for as long as the process lives, so they are overwritten first.
void eraseFromEnvironment(const char *name)
{
#ifdef Q_OS_WIN
    // The C runtime keeps its own copy of the environment beside the process's, so the variable is
    // removed from both.
    SetEnvironmentVariableA(name, nullptr);
    qunsetenv(name);
#else
    // explicit_bzero, because a compiler may leave out a plain memset on memory that is not read
    // again.
    if (char *value = std::getenv(name))
        explicit_bzero(value, std::strlen(value));
    ::unsetenv(name);
#endif
}

} // namespace

std::optional<ControlToken> ControlToken::fromEnvironment(QString *error)
{
    // Every variable read and erased before any can fail, so that none outlives a refusal.
    const auto take = [](const char *name) -> std::optional<QByteArray> {
        // A variable that is set but empty still counts as given: an empty secret is refused for
        // its length, not quietly replaced by a generated one.
        if (!qEnvironmentVariableIsSet(name))
            return std::nullopt;
        QByteArray value = qgetenv(name);
        eraseFromEnvironment(name);
        return value;
    };
    const std::optional<QByteArray> secret = take(kEnvironmentVariable);
    const std::optional<QByteArray> certificate = take(ControlIdentity::kCertificateVariable);
    const std::optional<QByteArray> key = take(ControlIdentity::kKeyVariable);

    if (secret && !isUsableSecret(*secret)) {
        *error = QStringLiteral("%1 must be %2 to %3 letters, digits or -._~+/")
                     .arg(QLatin1String(kEnvironmentVariable))
                     .arg(kMinChars)
                     .arg(kMaxChars);
        return std::nullopt;
    }
    std::optional<ControlIdentity> identity;
    // With both halves the pair is parsed. With only one, identity stays empty and takes the same
    // error path as a pair that does not parse.
    if (certificate || key) {
        if (certificate && key)
            identity = ControlIdentity::fromPem(*certificate, *key);
        if (!identity) {
            *error = QStringLiteral("%1 and %2 must hold a PEM certificate and its P-256 key")
                         .arg(QLatin1String(ControlIdentity::kCertificateVariable),
                             QLatin1String(ControlIdentity::kKeyVariable));
            return std::nullopt;
        }
    } else {
        identity = ControlIdentity::generate();
    }
    // Secret and identity are settled independently: one may be handed over while the other is
    // made here.
    return ControlToken(secret ? *secret : generateSecret(), std::move(*identity));
}

QByteArray ControlToken::generateSecret()
{
    std::array<quint32, 8> words;
    // Eight 32-bit words are 32 bytes, hence 64 hex digits, which lies within the limits
    // isUsableSecret() sets.
    QRandomGenerator::system()->generate(words.begin(), words.end());
    const QByteArray bytes(reinterpret_cast<const char *>(words.data()), sizeof words);
    return bytes.toHex();
}

bool ControlToken::isUsableSecret(QByteArrayView secret)
{
    if (secret.size() < kMinChars || secret.size() > kMaxChars)
        return false;
    for (const char c : secret) {
        if (!isTokenChar(c))
            return false;
    }
    return true;
}

QString ControlToken::defaultPath()
{
    const QString name = QStringLiteral("/VantorelleBackend/control.token");
#ifdef Q_OS_WIN
    // %LOCALAPPDATA%: per user and not roaming, as a secret of one session should be.
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + name;
#else
    if (const QString runtime = RuntimeDir::privateOrEmpty(); !runtime.isEmpty())
        return runtime + name;
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)
        + QStringLiteral("/run/control.token");
#endif
}

ControlToken::ControlToken(QByteArray secret, ControlIdentity identity)
    : m_secret(std::move(secret))
    , m_identity(std::move(identity))
{ }

ControlToken::ControlToken(ControlToken &&other) noexcept
    : m_secret(std::move(other.m_secret))
    , m_identity(std::move(other.m_identity))
    , m_writtenPath(std::move(other.m_writtenPath))
{
    // A moved-from string need not be empty. Were the path left here, the destructor of the old
    // object would go on to look at files that now belong to the new one.
    other.m_writtenPath.clear();
}

ControlToken::~ControlToken()
{
    remove();
}

bool ControlToken::write(const QString &path, QString *error)
{
    const QString dir = QFileInfo(path).absolutePath();
    const auto fail = [&](const QString &why) {
        *error = QStringLiteral("cannot write the control token %1: %2")
                     .arg(QDir::toNativeSeparators(path), why);
        return false;
    };
    if (!QDir().mkpath(dir))
        return fail(QStringLiteral("cannot create its folder"));
    // Applied to a folder that already existed as well, since mkpath() succeeds on one without
    // changing its permissions.
    if (!QFile::setPermissions(dir, kOwnerOnlyFolder))
        return fail(QStringLiteral("cannot make its folder private"));
#ifndef Q_OS_WIN
    // Someone else's folder (or a link to one) would hand the secret to its owner.
    struct stat info;
    // lstat looks at the link itself, not at its target, so a symbolic link fails the directory
    // test even if it leads to a folder of this user.
    if (::lstat(QFile::encodeName(dir).constData(), &info) != 0 || !S_ISDIR(info.st_mode)
        || info.st_uid != ::geteuid())
        return fail(QStringLiteral("its folder is not this user's own"));
#endif
    // The certificate first: a script that finds the new token finds its certificate too.
    const auto save = [](const QString &where, const QByteArray &bytes, QString *why) {
        // QSaveFile writes to a temporary file and renames it on commit, so a reader sees the old
        // content or the whole new one. The permissions are narrowed before the first byte is
        // written.
        QSaveFile file(where);
        if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(kOwnerOnlyFile)
            || file.write(bytes) < 0 || !file.commit()) {
            *why = file.errorString();
            file.cancelWriting();
            return false;
        }
        return true;
    };
    QString why;
    // The newline is for people and line-based scripts; remove() trims it before comparing.
    if (!save(certificatePath(path), m_identity.certificatePem, &why)
        || !save(path, m_secret + '\n', &why))
        return fail(why);
    // Until this is set, remove() has nothing to do.
    m_writtenPath = path;
    return true;
}

QString ControlToken::certificatePath(const QString &tokenPath)
{
    return QFileInfo(tokenPath).absolutePath() + QStringLiteral("/control.pem");
}

void ControlToken::remove()
{
    if (m_writtenPath.isEmpty())
        return;
    // Emptying the path makes a second call do nothing, as when the destructor follows an explicit
    // remove().
    const QString path = std::exchange(m_writtenPath, QString());
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return;
    const QByteArray held = file.read(kMaxFileBytes).trimmed();
    // Closed before the removal below, since Windows does not delete a file that is held open this
    // way.
    file.close();
    // A different secret means that another backend has taken over the path, so its token and its
    // certificate both stay.
    if (!ConstantTime::equals(held, m_secret))
        return;
    QFile::remove(path);
    QFile certificate(certificatePath(path));
    // Checked separately from the token: write() saves the certificate first, so a backend just
    // starting may have replaced it while the token was still ours.
    if (certificate.open(QIODevice::ReadOnly)
        && certificate.read(kMaxFileBytes) == m_identity.certificatePem) {
        certificate.close();
        certificate.remove();
    }
}
