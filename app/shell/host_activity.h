#pragma once

#include "api/models/client_info_response.h"
#include "api/models/status_response.h"

#include <QObject>
#include <QString>
#include <optional>

class HostInfoViewModel;

// What the desktop shell tells about the host outside the window, taken from the dashboard's
// refresh: a one-line summary for the tray, and a notice for each client that joined or left
// between two client lists.
class HostActivity : public QObject
{
    Q_OBJECT

public:
    explicit HostActivity(QObject *parent = nullptr);

    // Follows the refresh, status and client list of model from now on.
    void follow(HostInfoViewModel &model);

    // The refresh runs while the dashboard shows; a new run starts with a fresh client list.
    void setRefreshing(bool refreshing);
    void setStatus(qint64 status);
    // One client list of a refresh; the first of a run only sets what later lists compare to.
    void setClients(const ClientMap &clients);
    void setRelay(const std::optional<RelayStatus> &relay);

    // "Host running: 3 connections" while the dashboard sees the host run, else "Host stopped".
    [[nodiscard]] QString summary() const;

    [[nodiscard]] static QString connections(qint64 count);

    // While the host runs with a relay: "Reachable through the relay at 198.51.100.1:50830" or
    // "Not reachable through the relay: <problem>"; else empty.
    [[nodiscard]] QString relayLine() const;

signals:
    void summaryChanged(const QString &summary);
    void relayLineChanged(const QString &line);
    // "laptop-7 joined (2 connections)" or "laptop-7 left".
    void clientNotice(const QString &text);

private:
    void updateSummary();

    bool m_refreshing = false;
    qint64 m_status = -1;
    QString m_summary;
    std::optional<RelayStatus> m_relay;
    QString m_relayLine;
    // Absent until the first client list after a start of the refresh.
    std::optional<ClientMap> m_lastClients;
};
