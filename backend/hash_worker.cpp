#include "hash_worker.h"

#include "password_hash.h"

HashWorker::HashWorker(QObject *parent)
    : QObject(parent)
    , m_context(new QObject)
{
    m_thread.setObjectName(QStringLiteral("password-hash"));
    m_context->moveToThread(&m_thread);
    connect(&m_thread, &QThread::finished, m_context, &QObject::deleteLater);
    m_thread.start();
}

HashWorker::~HashWorker()
{
    // A digest in progress finishes first (a fraction of a second); its result is dropped.
    m_thread.quit();
    m_thread.wait();
}

void HashWorker::derive(
    quint64 ticket, const QString &password, const QByteArray &salt, int iterations)
{
    QMetaObject::invokeMethod(
        m_context,
        [this, ticket, password, salt, iterations] {
            // The signal crosses back to this object's thread through a queued connection.
            emit derived(ticket, PasswordHash::derive(password, salt, iterations));
        },
        Qt::QueuedConnection);
}
