#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QThread>

// Runs password digests on a thread of their own, one after another, so that the control
// service keeps answering while a start is being checked.
class HashWorker : public QObject
{
    Q_OBJECT

public:
    explicit HashWorker(QObject *parent = nullptr);
    ~HashWorker() override;

    // derived(ticket, hash) follows on the thread of this object.
    void derive(quint64 ticket, const QString &password, const QByteArray &salt, int iterations);

signals:
    void derived(quint64 ticket, const QByteArray &hash);

private:
    QThread m_thread;
    QObject *m_context; // lives on m_thread
};
