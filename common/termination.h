#pragma once

#include <QFlags>
#include <QObject>
#include <QString>

class QSocketNotifier;

// Turns the operating system's requests to end into a signal on the event loop. One instance
// per process; each program says which requests it listens for.
class TerminationNotifier : public QObject
{
    Q_OBJECT

public:
    enum Request {
        Interrupt = 0x1, // SIGINT on Unix (Ctrl+C)
        Terminate = 0x2, // SIGTERM on Unix (kill, a supervisor)
        Hangup = 0x4, // SIGHUP on Unix (the session ended)
        // Windows console control events: Ctrl+C, Ctrl+Break, closing the console, log-off and
        // shut-down. A GUI app needs none: Windows asks it to end through its window.
        ConsoleEvents = 0x8,
        // Windows: the event stopEventName() names for this process, which whoever started it
        // sets to ask it to end (what SIGTERM is on Unix; TerminateProcess allows no goodbyes).
        StopEvent = 0x10,
    };
    Q_DECLARE_FLAGS(Requests, Request)

    explicit TerminationNotifier(Requests requests, QObject *parent = nullptr);
    ~TerminationNotifier() override;

    // Installs the handlers; false with error set when the system refuses.
    bool install(QString *error);

    // A console that is a pipe whose reader is gone makes the next line fail, not end the
    // process (SIGPIPE ignored on Unix; nothing to do on Windows).
    static void surviveClosedConsole();

    // Windows: the name of the event that asks process `pid` to end, in the session's own
    // namespace, where only this user's processes reach it.
    [[nodiscard]] static QString stopEventName(qint64 pid);

    // The one instance, or null.
    [[nodiscard]] static TerminationNotifier *current();

signals:
    // name: "SIGTERM", "SIGINT", "SIGHUP", "CTRL_C_EVENT", ...
    void terminationRequested(const QString &name);

private:
    // Takes the handlers down again; the platform's part of the destructor.
    void uninstall();

    Requests m_requests;
    bool m_installed = false;
    QSocketNotifier *m_notifier = nullptr;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(TerminationNotifier::Requests)
