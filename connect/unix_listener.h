#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>

class QSocketNotifier;

// A Unix socket that only this user can connect to, for programs that reach a service by a
// socket's path (psql takes its folder as -h). Its folder must be this user's and closed to
// the writes of others, the socket is made with mode 0600, and a file in its place is replaced
// only when it is a socket of this user that nothing listens on any more.
class UnixListener : public QObject
{
    Q_OBJECT

public:
    explicit UnixListener(QObject *parent = nullptr);
    ~UnixListener() override; // removes the socket it made

    // False with a reason when `path` cannot be listened on so.
    bool listen(const QString &path, QString *error);
    [[nodiscard]] const QString &path() const { return m_path; }

signals:
    // A connection of this user: its descriptor, now the receiver's.
    void connection(qintptr descriptor);
    // Another user's connection, closed at once.
    void refused(const QString &why);

private:
    void acceptAll();

    int m_fd = -1;
    QString m_path;
    quint64 m_device = 0;
    quint64 m_inode = 0;
    std::unique_ptr<QSocketNotifier> m_notifier;
    QTimer m_retry; // out of descriptors: accept again a little later
};
