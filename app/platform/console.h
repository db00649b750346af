#pragma once

#include <QString>
#include <functional>

namespace Console {

// Writes one line to standard output and flushes, so a supervisor or a test sees it at once.
void line(const QString &text);

// Tests capture the lines; pass an empty function to restore standard output.
using Sink = std::function<void(const QString &)>;
void setSink(Sink sink);

} // namespace Console
