#include "credential_storage.h"

#include "shutdown.h"

#include <QCoroSignal>
#include <QEventLoop>
#include <QTimer>
#include <memory>
#include <mutex>
#include <qt6keychain/keychain.h>

namespace {

int &pending()
{
    static int count = 0;
    return count;
}

void installFlushHook()
{
    static std::once_flag once;
    std::call_once(once, [] {
        Shutdown::addFlushHook(
            [](QDeadlineTimer deadline) { CredentialStorage::waitForPendingJobs(deadline); });
    });
}

// Jobs that change the store are counted until they finish, so that shutdown can wait.
void startCounted(QKeychain::Job *job)
{
    installFlushHook();
    job->setInsecureFallback(false);
    job->setAutoDelete(true);
    ++pending();
    QObject::connect(job, &QKeychain::Job::finished, [](QKeychain::Job *) { --pending(); });
    job->start();
}

// The Windows Credential Manager names a credential by its key alone (QtKeychain drops the
// service there), so a bare "host.password" could be another program's: the service goes in.
QString storedKey(const QString &key)
{
#ifdef Q_OS_WIN
    return CredentialStorage::kService + QLatin1Char('/') + key;
#else
    return key;
#endif
}

struct DeleteLater
{
    void operator()(QObject *object) const { object->deleteLater(); }
};

} // namespace

QCoro::Task<std::optional<QString>> CredentialStorage::read(QString key)
{
    // Owned here rather than auto-deleted, so that it outlives the queued resumption.
    std::unique_ptr<QKeychain::ReadPasswordJob, DeleteLater> job(
        new QKeychain::ReadPasswordJob(kService));
    job->setAutoDelete(false);
    job->setInsecureFallback(false);
    job->setKey(storedKey(key));
    job->start();
    auto finished = qCoro(job.get(), &QKeychain::Job::finished);
    co_await finished;
    if (job->error() != QKeychain::NoError)
        co_return std::nullopt;
    co_return job->textData();
}

void CredentialStorage::write(const QString &key, const QString &value)
{
    auto *job = new QKeychain::WritePasswordJob(kService);
    job->setKey(storedKey(key));
    job->setTextData(value);
    startCounted(job);
}

void CredentialStorage::remove(const QString &key)
{
    auto *job = new QKeychain::DeletePasswordJob(kService);
    job->setKey(storedKey(key));
    startCounted(job);
}

int CredentialStorage::pendingJobs()
{
    return pending();
}

bool CredentialStorage::waitForPendingJobs(QDeadlineTimer deadline)
{
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(5);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (pending() == 0 || deadline.hasExpired())
            loop.quit();
    });
    while (pending() > 0 && !deadline.hasExpired()) {
        poll.start();
        loop.exec();
    }
    return pending() == 0;
}
