#pragma once

#include <QHash>
#include <QString>
#include <optional>

// vantorelle-connect's own settings file (--config): an ini file whose [client] section holds
// the same settings as its options, named alike without the dashes in front:
//   [client]
//   peer=alice
//   rendezvous=mqtts://relay.example.com:8883
//   relay-password-file=laptop.pass
// Files named relative to it are beside it. Options on the command line win over it. The
// pairing code never goes in it.
namespace ClientConfig {

inline constexpr qsizetype kMaxBytes = 64 * 1024;

// The keys it takes.
[[nodiscard]] const QStringList &keys();

// The [client] section: key -> value, with the *-file ones made absolute. nullopt with `error`
// when the file cannot be read or holds anything it does not take.
[[nodiscard]] std::optional<QHash<QString, QString>> read(const QString &path, QString *error);

// The same, from text, for a file in `folder`.
[[nodiscard]] std::optional<QHash<QString, QString>> parse(
    QByteArrayView text, const QString &folder, QString *error);

} // namespace ClientConfig
