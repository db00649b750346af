/*
 * Keeps a port mapping alive on a thread of its own and reports its state to the owning object.
 * start() creates a PortMappingWorker whose attempt() tries UPnP, then NAT-PMP; success arms a
 * renewal timer, failure a retry timer. Results go through publish() into PortMappingShared, under
 * its mutex, and a queued call emits stateChanged() on the owner's thread. finish() queues the
 * worker's shutdown, clears the state and raises the generation, so a worker still stuck in a
 * router call can no longer publish. Shared ownership of that struct lets such a worker outlive
 * the PortMapping.
 */
#include "port_mapping/port_mapping.h"
#include "port_mapping/port_mapper.h"

#include <QMutex>
#include <QThread>
#include <QTimer>
#include <algorithm>

// What the worker and the owner share; the owner goes away first when the worker is abandoned.
struct PortMappingShared
{
    // Guards the other fields, which both threads use. It is not recursive, so no signal may be
    // emitted while it is held.
    QMutex mutex;
    PortMapping::State state;
    // Null once the PortMapping is destroyed; publish() then does nothing.
    PortMapping *owner = nullptr;
    quint64 generation = 0; // a worker from an earlier start() changes nothing any more
    bool stopping = false;

    bool isStopping()
    {
        QMutexLocker lock(&mutex);
        return stopping;
    }
};

namespace {

// Lets publish() stay quiet when a renewal changes nothing. It compares each field of State, so a
// new field belongs here too.
bool same(const PortMapping::State &a, const PortMapping::State &b)
{
    return a.mapped == b.mapped && a.protocol == b.protocol
        && a.externalAddress == b.externalAddress && a.externalPort == b.externalPort
        && a.problem == b.problem;
}

} // namespace

class PortMappingWorker : public QObject
{
    Q_OBJECT

public:
    // Runs on the owner's thread. The timers are children of the worker, so moveToThread() takes
    // them along and they fire on its thread.
    PortMappingWorker(quint16 localPort, PortMappingSettings settings,
        std::shared_ptr<PortMappingShared> shared, quint64 generation)
        : m_localPort(localPort)
        , m_settings(settings)
        , m_shared(std::move(shared))
        , m_generation(generation)
    {
        m_renewTimer.setSingleShot(true);
        m_retryTimer.setSingleShot(true);
        connect(&m_renewTimer, &QTimer::timeout, this, &PortMappingWorker::renew);
        connect(&m_retryTimer, &QTimer::timeout, this, &PortMappingWorker::attempt);
    }

    void attempt()
    {
        if (m_shared->isStopping())
            return;
        QString upnp;
        QString natPmp;
        m_mapper = PortMappers::findUpnpIgd(m_settings.answerTimeout, &upnp);
        if (m_mapper && mapNow(&upnp))
            return;
        m_mapper.reset();
        // The UPnP try can block for seconds, so a stop asked for meanwhile is noticed before the
        // second search begins.
        if (m_shared->isStopping())
            return;
        m_mapper = PortMappers::findNatPmp(m_settings.answerTimeout, &natPmp);
        if (m_mapper && mapNow(&natPmp))
            return;
        m_mapper.reset();
        // Decided by the finders' wording: "no UPnP IGD answered" with "no NAT-PMP gateway: no
        // default gateway" gives kNoGateway, while "the UPnP IGD found is not connected" makes
        // both problems appear in the text.
        const bool noneAnswered = upnp.endsWith(QLatin1String("answered"))
            && natPmp.startsWith(QLatin1String("no NAT-PMP gateway"));
        PortMapping::State state;
        state.problem = noneAnswered
            ? QString::fromLatin1(PortMapping::kNoGateway)
            : QStringLiteral("UPnP IGD: %1; NAT-PMP: %2").arg(upnp, natPmp);
        publish(state);
        m_retryTimer.start(m_settings.retryInterval);
    }

    // Queued by finish(), so it runs after any router call in progress has returned. A mapping
    // made during that call is still in m_mapper and is removed here.
    void shutdown()
    {
        m_renewTimer.stop();
        m_retryTimer.stop();
        if (m_mapper)
            m_mapper->remove();
        m_mapper.reset();
        thread()->quit();
    }

private:
    void renew()
    {
        if (m_shared->isStopping() || !m_mapper)
            return;
        QString problem;
        if (mapNow(&problem))
            return;
        // The router may have restarted, or be another one now: look again.
        m_mapper.reset();
        attempt();
    }

    // Used for the first mapping and for renewals. On success it publishes the state and arms the
    // renewal timer; on failure it does neither, and the caller drops the mapper.
    bool mapNow(QString *problem)
    {
        const auto mapped = m_mapper->map(m_localPort, m_settings.lease, problem);
        if (!mapped)
            return false;
        PortMapping::State state;
        state.mapped = true;
        state.protocol = m_mapper->protocol();
        state.externalAddress = mapped->externalAddress;
        state.externalPort = mapped->externalPort;
        // The mapping stands in both cases; `problem` then carries a doubt beside mapped = true.
        if (mapped->externalAddress.isNull()) {
            state.problem = QStringLiteral("the router did not say its outside address");
        } else if (!RouterReply::isPublicLooking(mapped->externalAddress)) {
            state.problem = QStringLiteral("the router's outside address %1 is not public: "
                                           "another NAT is likely in front of it")
                                .arg(mapped->externalAddress.toString());
        }
        publish(state);
        // A permanent mapping is checked as often as a missing one is looked for; a short lease
        // from a hostile router is not renewed more than every few seconds.
        const auto next = mapped->lease.count() == 0
            ? std::chrono::duration_cast<std::chrono::milliseconds>(m_settings.retryInterval)
            : std::max<std::chrono::milliseconds>(mapped->lease / 2, std::chrono::seconds(2));
        // A lease of 3600 s is renewed after 1800 s. One of 3 s halves to 1 s in whole seconds and
        // is raised to 2 s.
        m_renewTimer.start(next);
        return true;
    }

    void publish(const PortMapping::State &state)
    {
        // Held until the call is posted: the owner's destructor takes the same mutex, so the owner
        // cannot disappear in between.
        QMutexLocker lock(&m_shared->mutex);
        PortMapping *owner = m_shared->owner;
        if (owner == nullptr || m_shared->generation != m_generation
            || same(m_shared->state, state))
            return;
        m_shared->state = state;
        // Queued, so the signal is emitted on the owner's thread and without the lock, which a
        // listener calling state() needs.
        QMetaObject::invokeMethod(
            owner, [owner] { emit owner->stateChanged(); }, Qt::QueuedConnection);
    }

    quint16 m_localPort;
    PortMappingSettings m_settings;
    std::shared_ptr<PortMappingShared> m_shared;
    quint64 m_generation;
    std::unique_ptr<PortMapper> m_mapper;
    QTimer m_renewTimer {this};
    QTimer m_retryTimer {this};
};

// For example "mapped by NAT-PMP at ?:47000 (the router did not say its outside address)".
QString PortMapping::State::summary() const
{
    if (!mapped)
        return QStringLiteral("no port mapping: ") + problem;
    QString line
        = QStringLiteral("mapped by %1 at %2:%3")
              .arg(protocol,
                  externalAddress.isNull() ? QStringLiteral("?") : externalAddress.toString())
              .arg(externalPort);
    if (!problem.isEmpty())
        line += QStringLiteral(" (") + problem + QLatin1Char(')');
    return line;
}

PortMapping::PortMapping(quint16 localPort, QObject *parent)
    : PortMapping(localPort, PortMappingSettings {}, parent)
{ }

PortMapping::PortMapping(quint16 localPort, PortMappingSettings settings, QObject *parent)
    : QObject(parent)
    , m_localPort(localPort)
    , m_settings(settings)
    , m_shared(std::make_shared<PortMappingShared>())
{
    m_shared->owner = this;
}

PortMapping::~PortMapping()
{
    // The owner is cleared after stop(), for a worker that did not end within kStopWait and still
    // holds the shared struct.
    stop();
    QMutexLocker lock(&m_shared->mutex);
    m_shared->owner = nullptr;
}

void PortMapping::start()
{
    if (m_thread)
        return;
    quint64 generation = 0;
    {
        QMutexLocker lock(&m_shared->mutex);
        generation = ++m_shared->generation;
        m_shared->stopping = false;
    }
    // Without a parent, because the thread may have to outlive this object when a router keeps it
    // waiting.
    m_thread = new QThread;
    m_thread->setObjectName(QStringLiteral("port mapping"));
    m_worker = new PortMappingWorker(m_localPort, m_settings, m_shared, generation);
    m_worker->moveToThread(m_thread);
    connect(m_thread, &QThread::started, m_worker, &PortMappingWorker::attempt);
    // The worker is deleted on its own thread as that ends, also when nobody waits for it.
    connect(m_thread, &QThread::finished, m_worker, &QObject::deleteLater);
    m_thread->start();
}

void PortMapping::stop()
{
    finish(true);
}

QPointer<QThread> PortMapping::stopLater()
{
    // Copied first, since finish() sets m_thread to null. The result is null if nothing was
    // running, and becomes null when the thread is deleted.
    QPointer<QThread> thread = m_thread;
    finish(false);
    return thread;
}

void PortMapping::finish(bool wait)
{
    if (!m_thread)
        return;
    QMetaObject::invokeMethod(m_worker, &PortMappingWorker::shutdown, Qt::QueuedConnection);
    bool changed = false;
    {
        QMutexLocker lock(&m_shared->mutex);
        m_shared->stopping = true;
        // Raised under the same lock that clears the state, so the worker cannot put an old result
        // back afterwards.
        ++m_shared->generation;
        changed = m_shared->state.mapped || !m_shared->state.problem.isEmpty();
        m_shared->state = State {};
    }
    if (wait && m_thread->wait(kStopWait)) {
        delete m_thread;
    } else {
        // A router that keeps us waiting: the thread ends on its own and takes its worker along.
        connect(m_thread, &QThread::finished, m_thread, &QObject::deleteLater);
    }
    m_thread = nullptr;
    m_worker = nullptr;
    // Emitted after the lock is released and the members are reset, so a listener may call state()
    // or start().
    if (changed)
        emit stateChanged();
}

PortMapping::State PortMapping::state() const
{
    QMutexLocker lock(&m_shared->mutex);
    return m_shared->state;
}

#include "port_mapping.moc"
