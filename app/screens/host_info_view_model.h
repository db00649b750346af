#pragma once

#include "api/host_api.h"
#include "api/models/client_info_response.h"
#include "platform/observable_value.h"
#include "screens/client_list_model.h"

#include <QCoroTask>
#include <QJSValue>
#include <QObject>
#include <QTimer>
#include <QtQml/qqmlregistration.h>
#include <chrono>
#include <memory>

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
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(ObservableBase *clients READ clientsValue CONSTANT)
    Q_PROPERTY(ObservableBase *status READ statusValue CONSTANT)
    Q_PROPERTY(ObservableBase *selfPeerID READ selfPeerIDValue CONSTANT)
    // The status as decimal text, notified with `status` (a JS number is not exact in 64 bits).
    Q_PROPERTY(QString statusText READ statusText NOTIFY statusTextChanged)
    // The rows of `clients`, updated in place on every store.
    Q_PROPERTY(ClientListModel *clientList READ clientList CONSTANT)
    Q_PROPERTY(bool refreshing READ isRefreshing NOTIFY refreshingChanged)

public:
    static constexpr std::chrono::milliseconds kRefreshPeriod {2000};

    // Takes HostApi from the service registry. Deliberately not default-constructible: QML
    // would then construct a second instance of its own instead of calling create().
    explicit HostInfoViewModel(std::chrono::milliseconds refreshPeriod, QObject *parent = nullptr);
    ~HostInfoViewModel() override;

    // The registry's instance, owned by C++.
    static HostInfoViewModel *create(QQmlEngine *qmlEngine, QJSEngine *jsEngine);

    [[nodiscard]] HostApi &hostApi() const { return m_hostApi; }
    [[nodiscard]] ObservableValue<ClientMap> &clients() { return m_clients; }
    [[nodiscard]] ObservableValue<qint64> &status() { return m_status; }
    [[nodiscard]] ObservableValue<QString> &selfPeerID() { return m_selfPeerID; }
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
    void statusTextChanged();
    void refreshingChanged();

private:
    [[nodiscard]] ObservableBase *clientsValue() { return &m_clients; }
    [[nodiscard]] ObservableBase *statusValue() { return &m_status; }
    [[nodiscard]] ObservableBase *selfPeerIDValue() { return &m_selfPeerID; }

    QCoro::Task<void> refreshData();
    QCoro::Task<void> getHostStatus();
    QCoro::Task<void> getHostSelf();
    QCoro::Task<void> getClientInfo();

    HostApi &m_hostApi;
    ObservableValue<ClientMap> m_clients;
    ObservableValue<qint64> m_status;
    ObservableValue<QString> m_selfPeerID;
    std::unique_ptr<QTimer> m_refreshTimer;

    std::chrono::milliseconds m_refreshPeriod;
    int m_refreshesUnderWay = 0;
    ClientListModel m_clientList;
};
