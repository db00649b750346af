#pragma once

#include "host_relay.h"
#include "host_rendezvous.h"
#include "port_mapping/port_mapping.h"
#include "tunnel_server.h"

#include <QDeadlineTimer>
#include <QObject>
#include <QPointer>
#include <chrono>
#include <functional>
#include <memory>

class HostService;

// Ties the tunnel to the host service: it opens when the service starts, reports every tunnel
// to the client table, and closes with the service. Its addresses come from tunnel.ini in the
// backend's data folder.
class HostTunnel : public QObject
{
    Q_OBJECT

public:
    // How long an exit waits for a stop's goodbyes: the broker, relay or router may be gone.
    static constexpr std::chrono::milliseconds kGoodbyeWait {2000};

    // Reads the settings from `iniPath`; a missing file gives the defaults.
    HostTunnel(HostService *host, QString iniPath, QObject *parent = nullptr);
    // Waits for the routers to take back the mappings of stopped runs, at most until
    // kGoodbyeWait after the last stop.
    ~HostTunnel() override;

    // Settings read from an ini file; false with a reason when a value is unusable.
    static bool readSettings(
        const QString &iniPath, TunnelServer::Settings *settings, QString *error);
    [[nodiscard]] quint16 port() const { return m_server ? m_server->port() : 0; }
    // Whether clients can reach the host through its relay ([relay] in tunnel.ini).
    [[nodiscard]] RelayState relayState() const { return m_relayState; }
    // Whether the host's record is on its broker ([rendezvous] in tunnel.ini).
    [[nodiscard]] RendezvousState rendezvousState() const { return m_rendezvousState; }

    // What stopped runs are still giving back: "the rendezvous record", "the relay allocation",
    // "the port mapping".
    [[nodiscard]] QStringList goodbyesPending() const;
    // Calls `done` with what is left once nothing is, or after `bound`; never on this stack.
    void waitForGoodbyes(
        std::chrono::milliseconds bound, std::function<void(const QStringList &left)> done);

signals:
    void goodbyeSaid();

private:
    bool open(const QString &account, const QString &code, QString *error);
    void openRelay(const QString &account);
    void openRendezvous(const QString &account);
    void openPortMapping();
    [[nodiscard]] RendezvousRecord currentRecord() const;

    HostService *m_host;
    QString m_iniPath;
    std::unique_ptr<TunnelServer> m_server;
    std::unique_ptr<HostRelay> m_relay; // goes before the server it hands peers to
    RelayState m_relayState;
    std::unique_ptr<HostRendezvous> m_rendezvous;
    QPointer<HostRendezvous> m_withdrawing; // the last run's, until the broker has its withdrawal
    RendezvousState m_rendezvousState;
    QHostAddress m_listenAddress;
    bool m_mapPort = true; // [tunnel] map-port
    std::unique_ptr<PortMapping> m_portMapping;
    QList<QPointer<QThread>> m_unmapping; // stopped runs' mappings being removed
    QList<QPointer<HostRelay>> m_releasing; // stopped runs' allocations being given back
    QDeadlineTimer m_goodbyeDeadline {0};
    QString m_lastMappingSaid;
};
