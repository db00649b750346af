#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

// A local account: its peer ID exactly as sent and its salted password hash.
struct AccountRecord
{
    QString peerId;
    int iterations = 0;
    QByteArray salt;
    QByteArray hash;
};

// The accounts registered on this machine, in one JSON file readable by the user only, replaced
// atomically on every change. Passwords are never stored; pairing codes are never seen here.
class AccountStore
{
public:
    explicit AccountStore(QString filePath);

    // accounts.json in the backend's own data folder (AppDataLocation).
    [[nodiscard]] static QString defaultPath();
    [[nodiscard]] const QString &path() const { return m_path; }

    // Every account; an absent file is an empty store. nullopt with error set when the file
    // exists but cannot be read or is not a store: it is then left as it is, never replaced.
    [[nodiscard]] std::optional<QList<AccountRecord>> load(QString *error) const;
    // Writes the whole store; false with error set when that fails (the old file then stays).
    bool save(const QList<AccountRecord> &accounts, QString *error) const;

private:
    QString m_path;
};
