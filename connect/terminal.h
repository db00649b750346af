#pragma once

#include <QString>
#include <optional>

namespace Terminal {
// Reads one line from the terminal without echoing it; absent when stdin is no terminal.
[[nodiscard]] std::optional<QString> readSecret(const QString &prompt);
} // namespace Terminal
