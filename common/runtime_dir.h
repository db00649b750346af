#pragma once

#include <QString>

namespace RuntimeDir {

// $XDG_RUNTIME_DIR when it is what the XDG base directory rules promise, a folder of this user
// that no one else may enter; else empty (also on Windows, which has no such folder). Callers
// then fall back to a folder of their own under the user's data location.
[[nodiscard]] QString privateOrEmpty();

// A folder of this user's own for paths that must be short (a Unix socket's holds 107 bytes):
// <temporary folder>/<name>-<uid>, made 0700. Empty when that name is held by anything but a
// folder of this user that no one else may enter, as when another user made it first; empty
// on Windows too.
[[nodiscard]] QString shortPrivateFolder(const QString &name);

} // namespace RuntimeDir
