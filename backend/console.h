#pragma once

#include <QString>
#include <QStringView>

// One line per event on standard output (flushed), errors on standard error.
// Callers pass no secrets; text that came from a peer goes through printable() first.
void consoleLine(const QString &line);
void errorLine(const QString &line);

// The text quoted and cut to maxChars characters, with control characters and lone surrogates
// escaped, so that a value sent by a peer can neither forge console lines nor flood them.
[[nodiscard]] QString printable(QStringView text, qsizetype maxChars = 120);
