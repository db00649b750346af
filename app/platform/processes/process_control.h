#pragma once

#include "platform/runtime/app_exception.h"

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <optional>

// The operating system's process control, as the backend supervisor needs it.
namespace ProcessControl {

// A process control call that could not be carried out; the text is the system's own words.
class ProcessError : public Failure
{
public:
    explicit ProcessError(QString text)
        : m_text(std::move(text))
    { }
    [[nodiscard]] QString toString() const override { return m_text; }

private:
    QString m_text;
};

// A started process: its pid plus the start time the system gives it, so that a pid the
// system has handed to another process since is never signalled.
struct ProcessHandle
{
    qint64 pid = 0;
    quint64 startTime = 0;
};

// Forcibly ends every process of the current user whose image name is `imageName`, and
// completes once they have ended. Whether any matched or could be ended is not reported.
// Throws ProcessError when the kill cannot be run at all.
QCoro::Task<void> killByImageName(QString imageName);

// `program` located in `firstDir`, else on PATH (absolute entries only, never the current
// directory); nullopt when it is in neither.
[[nodiscard]] std::optional<QString> locateProgram(const QString &program, const QString &firstDir);

// Variables set in a child's environment only, name and value.
using Environment = QList<QPair<QByteArray, QByteArray>>;

// Starts `path` detached: no standard streams connected, its exit not watched, it outlives
// this process; it inherits the working directory and environment, with `extra` set on top
// (never in this process's own environment). Throws ProcessError.
[[nodiscard]] ProcessHandle startDetached(
    const QString &path, const QStringList &arguments, const Environment &extra = {});

// The start time the system gives the process; 0 when it has ended or cannot be asked.
[[nodiscard]] quint64 startTimeOf(qint64 pid);

// Asks the process to end (SIGTERM; on Windows its stop event, else TerminateProcess) without
// waiting for it.
// Nothing happens when it has ended already.
void terminate(const ProcessHandle &process);

} // namespace ProcessControl
