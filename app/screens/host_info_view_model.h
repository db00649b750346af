#pragma once

#include "api/host_api.h"
#include "api/models/client_info_response.h"
#include "api/models/status_response.h"
#include "platform/runtime/observable_value.h"
#include "platform/runtime/qml_bridge.h"
#include "screens/client_list_model.h"

#include <QCoroTask>
#include <QJSValue>
#include <QObject>
#include <QTimer>
#include <QtQml/qqml.h>
#include <chrono>
#include <memory>
#include <optional>

class QQmlEngine;
class QJSEngine;

// Every stored client map counts as new, even with equal entries: the dashboard re-renders on
// every successful client-info reply.
template<>
struct ObservableAlwaysNotifies<ClientMap> : std::true_type
{
};

// What the dashboard shows while the host service runs, kept current by polling the backend.
class HostInfoViewModel : public QObject
{
    Q_OBJECT
    // What the refresh stores; only the refresh writes them.
    Q_PROPERTY(qint64 status READ status NOTIFY statusChanged)
    Q_PROPERTY(QString selfPeerID READ selfPeerID NOTIFY selfPeerIDChanged)
    // The status as decimal text: a JS number is not exact in 64 bits.
    Q_PROPERTY(QString statusText READ statusText NOTIFY statusTextChanged)
    // The rows of clients(), updated in place on every store.
    Q_PROPERTY(ClientListModel *clientList READ clientList CONSTANT)
    Q_PROPERTY(bool refreshing READ isRefreshing NOTIFY refreshingChanged)
    // The host's relay, from the status reply: relayConfigured is false while the reply has
    // none (no relay set up, host stopped or the status unknown), and the others are then empty.
    Q_PROPERTY(bool relayConfigured READ relayConfigured NOTIFY relayChanged)
    Q_PROPERTY(bool relayReachable READ relayReachable NOTIFY relayChanged)
    Q_PROPERTY(QString relayedAddress READ relayedAddress NOTIFY relayChanged)
    Q_PROPERTY(QString relayProblem READ relayProblem NOTIFY relayChanged)

public:
    static constexpr std::chrono::milliseconds kRefreshPeriod {2000};

    // Takes HostApi from the service registry.
    explicit HostInfoViewModel(std::chrono::milliseconds refreshPeriod, QObject *parent = nullptr);
    ~HostInfoViewModel() override;

    [[nodiscard]] HostApi &hostApi() const { return m_hostApi; }
    [[nodiscard]] const ClientMap &clients() const { return m_clients.get(); }
    // Stores as a client-info reply does: notifies on every store, equal entries or not.
    void setClients(ClientMap clients)
    {
        m_clientsRun = m_run;
        m_clients.set(std::move(clients));
    }
    // False while clients() came from a reply to a request sent before the refresh last
    // stopped: a list of an earlier run, which says nothing about who joined since.
    [[nodiscard]] bool clientsFromThisRun() const { return m_clientsRun == m_run; }
    [[nodiscard]] qint64 status() const { return m_status.get(); }
    [[nodiscard]] QString selfPeerID() const { return m_selfPeerID.get(); }
    [[nodiscard]] const std::optional<RelayStatus> &relay() const { return m_relay.get(); }
    [[nodiscard]] bool relayConfigured() const { return m_relay.get().has_value(); }
    [[nodiscard]] bool relayReachable() const { return relay() && relay()->reachable; }
    [[nodiscard]] QString relayedAddress() const
    {
        return relay() ? relay()->relayedAddress : QString();
    }
    [[nodiscard]] QString relayProblem() const { return relay() ? relay()->problem : QString(); }
    [[nodiscard]] const QTimer *refreshTimer() const { return m_refreshTimer.get(); }
    [[nodiscard]] bool isRefreshing() const { return m_refreshTimer != nullptr; }
    [[nodiscard]] std::chrono::milliseconds refreshPeriod() const { return m_refreshPeriod; }
    // Refreshes started and not yet finished; several when the backend is slower than the period.
    [[nodiscard]] int refreshesUnderWay() const { return m_refreshesUnderWay; }

    [[nodiscard]] QString statusText() const { return QString::number(m_status.get()); }
    [[nodiscard]] ClientListModel *clientList() { return &m_clientList; }

    // One refresh at once, then one per period; returns at once.
    Q_INVOKABLE void startRefresh();
    // Cancels the timer; refreshes under way still store what they bring.
    Q_INVOKABLE void stopRefresh();

    // Completes once the backend confirmed the stop; the refresh then is stopped.
    QCoro::Task<void> stopHost();

    // stopHost for QML: callback(true, "") or callback(false, failure text), only while
    // `context` still exists.
    Q_INVOKABLE void stopHostThen(const QJSValue &callback, QObject *context);

signals:
    void clientsChanged();
    void statusChanged();
    void statusTextChanged();
    void selfPeerIDChanged();
    void refreshingChanged();
    void relayChanged();

private:
    QCoro::Task<void> refreshData();
    QCoro::Task<void> getHostStatus();
    QCoro::Task<void> getHostSelf();
    // `run`: the run its refresh began in.
    QCoro::Task<void> getClientInfo(quint64 run);

    HostApi &m_hostApi;
    ObservableValue<ClientMap> m_clients;
    ObservableValue<qint64> m_status;
    ObservableValue<QString> m_selfPeerID;
    ObservableValue<std::optional<RelayStatus>> m_relay;
    std::unique_ptr<QTimer> m_refreshTimer;

    std::chrono::milliseconds m_refreshPeriod;
    int m_refreshesUnderWay = 0;
    // Counts the starts after a stop; the client list remembers the one its refresh began in.
    quint64 m_run = 0;
    quint64 m_clientsRun = 0;
    ClientListModel m_clientList;
};

// The QML singleton HostInfoViewModel: the registry's instance (see QmlBridge).
struct HostInfoViewModelForeign
{
    Q_GADGET
    QML_FOREIGN(HostInfoViewModel)
    QML_NAMED_ELEMENT(HostInfoViewModel)
    QML_SINGLETON

public:
    static HostInfoViewModel *create(QQmlEngine *, QJSEngine *)
    {
        return QmlBridge::registryInstance<HostInfoViewModel>();
    }
};
