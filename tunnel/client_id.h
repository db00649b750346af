#pragma once

#include <QString>

// Client IDs are names a person reads on the host's dashboard.
namespace ClientId {
inline constexpr qsizetype kMaxCharacters = 64;
// Scripts that stack diacritics use two or three on a letter.
inline constexpr qsizetype kMaxMarksInARow = 4;

// Empty when `id` is acceptable: 1 to 64 characters, every one printable (no control, format,
// bidi-override, zero-width, separator-line, private-use, unassigned or surrogate code point),
// at least one of them visible (not only spaces, U+2800 or combining marks), and no more than
// kMaxMarksInARow combining marks in a row. Else why not, for the client.
[[nodiscard]] QString problem(const QString &id);
} // namespace ClientId
