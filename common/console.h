#pragma once

#include <QString>
#include <QStringView>
#include <functional>

// One line per call, UTF-8, flushed at once so that a supervisor or a test sees it.
namespace Console {

// A line on standard output.
void line(const QString &text);
// A line on standard error.
void errorLine(const QString &text);

// Tests capture the standard output lines; pass an empty function to restore standard output.
using Sink = std::function<void(const QString &)>;
void setSink(Sink sink);

} // namespace Console

// The text quoted and cut to maxChars characters, with control characters and lone surrogates
// escaped, so that a value sent by a peer can neither forge console lines nor flood them.
[[nodiscard]] QString printable(QStringView text, qsizetype maxChars = 120);
