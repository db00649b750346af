#pragma once

#include <QByteArray>
#include <QString>

// PBKDF2-HMAC-SHA256 with a random salt per account.
namespace PasswordHash {

inline constexpr int kIterations = 200'000;
inline constexpr int kSaltBytes = 16;
inline constexpr int kHashBytes = 32;
inline constexpr auto kAlgorithm = "PBKDF2-HMAC-SHA256";

// kSaltBytes from the system's secure random source.
[[nodiscard]] QByteArray newSalt();
// Slow on purpose (about a quarter of a second at kIterations): call it off the event loop.
[[nodiscard]] QByteArray derive(const QString &password, const QByteArray &salt, int iterations);

} // namespace PasswordHash
