#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

// A secret kept in a file of its own, such as the password of a rendezvous broker's login: the
// file must be a regular file of at most kMaxBytes that only its owner can read or write (on
// Unix: owned by this user, no group or other bits; on Windows: owned by this user, and its
// access list lets no one else but SYSTEM and the Administrators read or change it). One trailing
// line end is dropped. The error names the file, never its contents.
namespace SecretFile {

inline constexpr qsizetype kMaxBytes = 1024;

[[nodiscard]] std::optional<QByteArray> read(const QString &path, QString *error);

// The platform's part: empty when only this user can reach the file, else why not.
[[nodiscard]] QString whyOthersCanReach(const QString &path);

} // namespace SecretFile
