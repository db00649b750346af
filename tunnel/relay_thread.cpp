#include "relay_thread.h"

#include "relay_engine.h"

#include <QCoreApplication>
#include <QMutex>
#include <QThread>

namespace {
// The engines' parent on the thread, so that those still running when it ends are deleted
// there, their connections closed.
QObject *g_engines = nullptr;

class Thread : public QThread
{
protected:
    void run() override
    {
        QObject engines;
        g_engines = &engines;
        exec();
        g_engines = nullptr;
    }
};

QMutex g_mutex;
Thread *g_thread = nullptr;
bool g_ended = false;

void endThread()
{
    const QMutexLocker lock(&g_mutex);
    g_ended = true;
    if (!g_thread)
        return;
    g_thread->quit();
    g_thread->wait();
    delete std::exchange(g_thread, nullptr);
}
} // namespace

namespace RelayThread {

void run(RelayEngine *engine)
{
    {
        const QMutexLocker lock(&g_mutex);
        if (g_ended) {
            delete engine; // the application has ended
            return;
        }
        if (!g_thread) {
            g_thread = new Thread;
            g_thread->setObjectName(QStringLiteral("relay"));
            g_thread->start();
            qAddPostRoutine(endThread);
        }
        engine->moveToThread(g_thread);
    }
    QMetaObject::invokeMethod(
        engine,
        [engine] {
            engine->setParent(g_engines);
            engine->start();
        },
        Qt::QueuedConnection);
}

void retire(RelayEngine *engine)
{
    const QMutexLocker lock(&g_mutex);
    if (g_ended)
        return; // deleted with the thread
    QMetaObject::invokeMethod(engine, &RelayEngine::stop, Qt::QueuedConnection);
    engine->deleteLater();
}

} // namespace RelayThread
