#pragma once

#include <QCoroTask>
#include <QDeadlineTimer>
#include <QString>
#include <optional>

// The operating system's protected store of the user's secrets (Credential Manager on
// Windows, the Secret Service on Linux) through QtKeychain, never its clear-text fallback.
// An unreachable or locked store reads as empty and drops writes: callers carry on.
namespace CredentialStorage {

inline const QString kService = QStringLiteral("Vantorelle");

// The secret under key; nothing when there is no entry or the store cannot be read.
[[nodiscard]] QCoro::Task<std::optional<QString>> read(QString key);

// Started at once and not waited for; a failure is dropped.
void write(const QString &key, const QString &value);
void remove(const QString &key);

// Writes and removals started and not yet finished.
[[nodiscard]] int pendingJobs();

// Runs the event loop until every write and removal has finished or the deadline passes.
// True when none is left.
bool waitForPendingJobs(QDeadlineTimer deadline);

} // namespace CredentialStorage
