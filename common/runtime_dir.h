#pragma once

#include <QString>

namespace RuntimeDir {

// $XDG_RUNTIME_DIR when it is what the XDG base directory rules promise, a folder of this user
// that no one else may enter; else empty (also on Windows, which has no such folder). Callers
// then fall back to a folder of their own under the user's data location.
[[nodiscard]] QString privateOrEmpty();

} // namespace RuntimeDir
