#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

// Passwords and shared secrets for the relay live in files of their own, never on a command line.
namespace SecretFile {

// Secret files are small; anything longer is not one.
inline constexpr qint64 kMaxSecretBytes = 4096;

// The secret, without a trailing newline, from a file that only its owner can read (checked on
// Unix); none with a reason that never holds the secret.
[[nodiscard]] std::optional<QByteArray> read(const QString &path, QString *error);

} // namespace SecretFile
