#pragma once

#include <QObject>
#include <QString>

class QSocketNotifier;

// Turns the operating system's requests to end (SIGTERM and SIGINT on Unix; Ctrl+C, Ctrl+Break,
// closing the console, log-off and shut-down on Windows) into a signal on the event loop.
// One instance per process.
class TerminationNotifier : public QObject
{
    Q_OBJECT

public:
    explicit TerminationNotifier(QObject *parent = nullptr);
    ~TerminationNotifier() override;

    // Installs the handlers; false with error set when the system refuses.
    bool install(QString *error);

signals:
    // name: "SIGTERM", "SIGINT", "CTRL_C_EVENT", ...
    void terminationRequested(const QString &name);

private:
    void deliver(int id);

    QSocketNotifier *m_notifier = nullptr;
};
