/*
 * Spreads relay engines over a small pool of threads: run() picks the one with the lowest load and
 * queues start() there, while retire() queues stop() and then deletion. The pool, guarded by its
 * mutex, is filled when the first engine arrives and emptied by a post routine of the application,
 * after which a new engine is deleted at once.
 */
#include "relay_threads.h"

#include "relay_engine.h"

#include <QCoreApplication>
#include <QMutex>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <vector>

namespace {
// An engine's parent on its thread, so that those still running when the thread ends are
// deleted there, their connections closed.
thread_local QObject *t_engines = nullptr;

class RelayThread : public QThread
{
public:
    std::atomic<int> load = 0; // engines on it

protected:
    void run() override
    {
        QObject engines;
        t_engines = &engines;
        exec();
        t_engines = nullptr;
    }
};

struct Pool
{
    QMutex mutex;
    std::vector<RelayThread *> threads;
    std::atomic<bool> ended = false;
};

Pool &pool()
{
    static Pool p;
    return p;
}

void endThreads()
{
    Pool &p = pool();
    const QMutexLocker lock(&p.mutex);
    p.ended = true;
    for (RelayThread *t : p.threads) {
        t->quit();
        t->wait();
        delete t;
    }
    p.threads.clear();
}

RelayThread *leastBusy()
{
    Pool &p = pool();
    const QMutexLocker lock(&p.mutex);
    if (p.ended)
        return nullptr;
    if (p.threads.empty()) {
        // Eight cores give 4 threads, two give 2.
        const int count = std::clamp(QThread::idealThreadCount(), 1, 4);
        for (int i = 0; i < count; ++i) {
            auto *t = new RelayThread;
            t->setObjectName(QStringLiteral("relay %1").arg(i));
            t->start();
            p.threads.push_back(t);
        }
        qAddPostRoutine(endThreads);
    }
    // Among equal loads the first thread wins.
    return *std::min_element(p.threads.begin(), p.threads.end(),
        [](const RelayThread *x, const RelayThread *y) { return x->load < y->load; });
}
} // namespace

namespace RelayThreads {

void run(RelayEngine *engine)
{
    RelayThread *thread = leastBusy();
    if (!thread) {
        delete engine; // the application has ended
        return;
    }
    ++thread->load;
    // Without a context object this runs directly on whichever thread destroys the engine, hence
    // the atomic counter.
    QObject::connect(engine, &QObject::destroyed, [thread] { --thread->load; });
    engine->moveToThread(thread);
    QMetaObject::invokeMethod(
        engine,
        [engine] {
            // Done here because t_engines is set per thread, and Qt wants parent and child on the
            // same one.
            engine->setParent(t_engines);
            engine->start();
        },
        Qt::QueuedConnection);
}

void retire(RelayEngine *engine)
{
    Pool &p = pool();
    const QMutexLocker lock(&p.mutex);
    if (p.ended)
        return; // deleted with its thread
    // Queued first, so that stop() runs before the deletion.
    QMetaObject::invokeMethod(engine, &RelayEngine::stop, Qt::QueuedConnection);
    engine->deleteLater();
}

} // namespace RelayThreads
