/*
 * Keeps the account records in one versioned JSON file that is read and written as a whole. load
 * gives up on the first thing it cannot accept, so a caller never gets a partial list that a later
 * save would write over the full one. save and recordFromJson share the field names and the base64
 * form and have to change together. Both load and save write through error without checking it, so
 * callers must pass a valid pointer.
 */
#include "account_store.h"

#include "password_hash.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QStandardPaths>

namespace {

// load accepts this number alone, so raising it makes every existing file unreadable unless load
// learns to read the old form too.
constexpr int kFormatVersion = 1;
// A hand-edited count beyond this would stall every start of the account.
constexpr int kMaxIterations = 10'000'000;
// 16,777,216 bytes, checked before the file is read into memory in one piece.
constexpr qint64 kMaxFileBytes = 16 * 1024 * 1024;

std::optional<AccountRecord> recordFromJson(const QJsonValue &value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject o = value.toObject();
    AccountRecord r;
    // An absent algorithm reads as an empty string and fails like a foreign one.
    if (!o.value(u"peerID").isString()
        || o.value(u"algorithm").toString() != PasswordHash::kAlgorithm
        || !o.value(u"iterations").isDouble() || !o.value(u"salt").isString()
        || !o.value(u"hash").isString())
        return std::nullopt;
    r.peerId = o.value(u"peerID").toString();
    const double iterations = o.value(u"iterations").toDouble();
    // The range is tested before the cast, because converting a double that does not fit an int is
    // undefined: 1e12 stops at the second test, while 1000.5 reaches the third and fails there
    // against 1000.
    if (iterations < 1 || iterations > kMaxIterations || iterations != int(iterations))
        return std::nullopt;
    r.iterations = int(iterations);
    const auto decode = [](const QJsonValue &v) {
        // Without the abort option the decoder skips invalid characters, and a damaged salt would
        // pass as a different, shorter one.
        return QByteArray::fromBase64Encoding(v.toString().toLatin1(),
            QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    };
    const auto salt = decode(o.value(u"salt"));
    const auto hash = decode(o.value(u"hash"));
    // The salt may have any length but zero; the hash must have exactly the length that
    // PasswordHash produces.
    if (!salt || !hash || salt.decoded.isEmpty() || hash.decoded.size() != PasswordHash::kHashBytes
        || r.peerId.isEmpty())
        return std::nullopt;
    r.salt = salt.decoded;
    r.hash = hash.decoded;
    return r;
}

} // namespace

AccountStore::AccountStore(QString filePath)
    : m_path(std::move(filePath))
{ }

QString AccountStore::defaultPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)
        + QStringLiteral("/accounts.json");
}

std::optional<QList<AccountRecord>> AccountStore::load(QString *error) const
{
    QFile file(m_path);
    if (!file.exists())
        return QList<AccountRecord> {};
    // Fills in error and returns nullopt, so each failure below is a single return. The reason
    // completes a sentence that starts with the file's path.
    const auto broken = [&](const QString &why) {
        *error
            = QStringLiteral("the account store %1 %2").arg(QDir::toNativeSeparators(m_path), why);
        return std::nullopt;
    };
    if (file.size() > kMaxFileBytes)
        return broken(QStringLiteral("is too large to be an account store"));
    if (!file.open(QIODevice::ReadOnly))
        return broken(QStringLiteral("cannot be read: ") + file.errorString());
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &parseError);
    // Null means that parsing failed. A valid document that is an array gets past this and is
    // turned away by the format check.
    if (doc.isNull())
        return broken(QStringLiteral("is not valid JSON: ") + parseError.errorString());
    const QJsonObject root = doc.object();
    // A version that is absent or not a number becomes -1, which never equals kFormatVersion.
    if (!doc.isObject() || root.value(u"version").toInt(-1) != kFormatVersion
        || !root.value(u"accounts").isArray())
        return broken(QStringLiteral("has an unknown format"));

    QList<AccountRecord> accounts;
    for (const QJsonValue &value : root.value(u"accounts").toArray()) {
        auto record = recordFromJson(value);
        if (!record)
            return broken(QStringLiteral("holds a damaged account entry"));
        accounts.append(std::move(*record));
    }
    return accounts;
}

bool AccountStore::save(const QList<AccountRecord> &accounts, QString *error) const
{
    const QString dir = QFileInfo(m_path).absolutePath();
    if (!QDir().mkpath(dir)) {
        *error = QStringLiteral("cannot create the folder %1").arg(QDir::toNativeSeparators(dir));
        return false;
    }
    // The folder is ours alone; on Windows the profile folder's ACL already is.
    QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    QJsonArray list;
    for (const AccountRecord &r : accounts) {
        list.append(QJsonObject {
            {QStringLiteral("peerID"), r.peerId},
            {QStringLiteral("algorithm"), QString::fromLatin1(PasswordHash::kAlgorithm)},
            {QStringLiteral("iterations"), r.iterations},
            {QStringLiteral("salt"), QString::fromLatin1(r.salt.toBase64())},
            {QStringLiteral("hash"), QString::fromLatin1(r.hash.toBase64())},
        });
    }
    const QJsonObject root {
        {QStringLiteral("version"), kFormatVersion}, {QStringLiteral("accounts"), list}};

    // The data goes to a temporary file that replaces the old one at commit(). The steps rely on
    // their order: the permissions are narrowed before the first hash is written, and a failed
    // step skips those after it, so commit() is not reached.
    QSaveFile file(m_path);
    if (!file.open(QIODevice::WriteOnly)
        || !file.setPermissions(QFile::ReadOwner | QFile::WriteOwner)
        || file.write(QJsonDocument(root).toJson(QJsonDocument::Indented)) < 0 || !file.commit()) {
        *error = QStringLiteral("cannot write the account store %1: %2")
                     .arg(QDir::toNativeSeparators(m_path), file.errorString());
        file.cancelWriting();
        return false;
    }
    return true;
}
