#include "screens/host_info_view_model.h"

#include "common/console.h"
#include "platform/runtime/app_exception.h"
#include "platform/runtime/qml_bridge.h"
#include "platform/runtime/service_registry.h"

#include <QJSEngine>
#include <QPointer>
#include <QQmlEngine>

namespace {
constexpr qint64 kSuccessCode = 2000;

// Counts a refresh as under way for as long as its coroutine lives.
class UnderWay
{
public:
    UnderWay(QPointer<HostInfoViewModel> owner, int &counter)
        : m_owner(std::move(owner))
        , m_counter(counter)
    {
        ++m_counter;
    }
    ~UnderWay()
    {
        if (m_owner)
            --m_counter;
    }
    UnderWay(const UnderWay &) = delete;
    UnderWay &operator=(const UnderWay &) = delete;

private:
    QPointer<HostInfoViewModel> m_owner;
    int &m_counter;
};
} // namespace

HostInfoViewModel::HostInfoViewModel(std::chrono::milliseconds refreshPeriod, QObject *parent)
    : QObject(parent)
    , m_hostApi(ServiceRegistry::instance().get<HostApi>())
    , m_clients(ClientMap {}, this)
    , m_status(-1, this)
    , m_selfPeerID(QStringLiteral("loading"), this)
    , m_relay(std::nullopt, this)
    , m_refreshPeriod(refreshPeriod)
    , m_clientList(this)
{
    connect(&m_status, &ObservableBase::changed, this, &HostInfoViewModel::statusChanged);
    connect(&m_status, &ObservableBase::changed, this, &HostInfoViewModel::statusTextChanged);
    connect(&m_selfPeerID, &ObservableBase::changed, this, &HostInfoViewModel::selfPeerIDChanged);
    connect(&m_relay, &ObservableBase::changed, this, &HostInfoViewModel::relayChanged);
    // The rows follow before anyone else hears of the store.
    connect(&m_clients, &ObservableBase::changed, this, [this] {
        m_clientList.update(m_clients.get());
        emit clientsChanged();
    });
}

HostInfoViewModel::~HostInfoViewModel() = default;

void HostInfoViewModel::startRefresh()
{
    if (!isRefreshing())
        ++m_run;
    refreshData();
    // Replacing the handle also cancels an earlier timer, which could never be stopped again.
    const bool wasRefreshing = isRefreshing();
    auto timer = std::make_unique<QTimer>();
    // A coarse timer may fire up to 5 % early.
    timer->setTimerType(Qt::PreciseTimer);
    timer->setInterval(m_refreshPeriod);
    // A tick does not wait for the refresh an earlier tick started.
    connect(timer.get(), &QTimer::timeout, this, [this] { refreshData(); });
    timer->start();
    m_refreshTimer = std::move(timer);
    if (!wasRefreshing)
        emit refreshingChanged();
}

void HostInfoViewModel::stopRefresh()
{
    if (!m_refreshTimer)
        return;
    m_refreshTimer.reset();
    emit refreshingChanged();
}

QCoro::Task<void> HostInfoViewModel::stopHost()
{
    QPointer<HostInfoViewModel> self(this);
    auto pending = m_hostApi.stopHost();
    const ApiResponse reply = co_await pending;
    if (!self)
        co_return;
    if (reply.code != kSuccessCode)
        throw AppException(QStringLiteral("Failed to stop host: ") + reply.message);
    stopRefresh();
}

void HostInfoViewModel::stopHostThen(const QJSValue &callback, QObject *context)
{
    QmlBridge::report(stopHost(), callback, context);
}

// Each step's failure is written and the next step still runs; this never fails.
QCoro::Task<void> HostInfoViewModel::refreshData()
{
    // The steps below stop storing once the instance is gone (tests end it; the app never).
    QPointer<HostInfoViewModel> self(this);
    const UnderWay underWay(self, m_refreshesUnderWay);
    // A refresh begun before a restart belongs to the run before, however late its steps go.
    const quint64 run = m_run;
    try {
        auto pending = getHostStatus();
        co_await pending;
    } catch (...) {
        Console::line(
            QStringLiteral("Failed to get host status: ") + failureText(std::current_exception()));
    }
    if (!self)
        co_return;
    try {
        auto pending = getHostSelf();
        co_await pending;
    } catch (...) {
        Console::line(
            QStringLiteral("Failed to get self: ") + failureText(std::current_exception()));
    }
    if (!self)
        co_return;
    try {
        auto pending = getClientInfo(run);
        co_await pending;
    } catch (...) {
        Console::line(
            QStringLiteral("Failed to get client info: ") + failureText(std::current_exception()));
    }
}

QCoro::Task<void> HostInfoViewModel::getHostStatus()
{
    QPointer<HostInfoViewModel> self(this);
    auto pending = m_hostApi.getHostStatus();
    const StatusResponse reply = co_await pending;
    if (!self)
        co_return;
    if (reply.code != kSuccessCode)
        throw AppException(QStringLiteral("Failed to get host status: ") + reply.message);
    m_status.set(reply.data && reply.data->status ? *reply.data->status : -1);
    m_relay.set(reply.data ? reply.data->relay : std::nullopt);
}

QCoro::Task<void> HostInfoViewModel::getHostSelf()
{
    QPointer<HostInfoViewModel> self(this);
    auto pending = m_hostApi.getHostSelf();
    const SelfGetResponse reply = co_await pending;
    if (!self)
        co_return;
    if (reply.code != kSuccessCode)
        throw AppException(QStringLiteral("Failed to get self: ") + reply.message);
    m_selfPeerID.set(reply.data.selfPeerID);
}

QCoro::Task<void> HostInfoViewModel::getClientInfo(quint64 run)
{
    QPointer<HostInfoViewModel> self(this);
    auto pending = m_hostApi.getClientInfo();
    ClientInfoResponse reply = co_await pending;
    if (!self)
        co_return;
    if (reply.code != kSuccessCode)
        throw AppException(QStringLiteral("Failed to get client info: ") + reply.message);
    m_clientsRun = run;
    m_clients.set(std::move(reply.data.clients));
}
