#pragma once

#include "turn/relay_url.h"
#include "turn/turn_allocation.h"

#include <QObject>
#include <QPointer>
#include <QTimer>

class TunnelServer;

// The [relay] section of tunnel.ini: a TURN relay through which clients reach the host when no
// direct connection can (the host behind NAT).
struct RelaySettings
{
    RelayUrl url;
    QString user; // long-term credentials: this name and the password in passwordFile
    QString passwordFile;
    QString authSecretFile; // or the relay's shared secret (coturn's use-auth-secret)
    // Public addresses of clients that connect to the relayed address as plain TCP peers.
    QList<QHostAddress> permit;
};

// Whether clients can reach the host through its relay, and if not, why.
struct RelayState
{
    bool configured = false;
    bool allocated = false;
    QString relayedAddress; // while allocated
    QString problem; // while not
    // The address the host's own connections come from, as the relay sees it: where clients
    // outside reach the tunnel when the router forwards its port. Empty until known.
    QHostAddress publicAddress;
};

// Holds the host's allocation on its relay while the host runs: peers that arrive through it
// go to the tunnel server like direct ones. A relay that cannot be reached or refuses us is
// tried again, at most kMaxRetryMs apart, so that a restarted relay is joined again quickly.
class HostRelay : public QObject
{
    Q_OBJECT

public:
    static constexpr int kFirstRetryMs = 1000;
    static constexpr int kMaxRetryMs = 15000;
    // The section as read; false with a reason when it is unusable. No section: `present` false.
    static bool readSettings(
        const QString &iniPath, RelaySettings *settings, bool *present, QString *error);

    HostRelay(
        RelaySettings settings, QString account, TunnelServer *server, QObject *parent = nullptr);
    ~HostRelay() override;

    void start();
    // Releases the allocation; nothing is tried again. True when released() follows, once the
    // relay has it back.
    bool stop();
    [[nodiscard]] const RelayState &state() const { return m_state; }

signals:
    void stateChanged();
    void released();

private:
    void attempt();
    void failed(const QString &why, bool retry);
    void setState(RelayState state);

    RelaySettings m_settings;
    QString m_account;
    QPointer<TunnelServer> m_server;
    TurnAllocation *m_allocation = nullptr;
    QTimer m_retry;
    int m_retryMs = kFirstRetryMs;
    QString m_lastSaid;
    RelayState m_state;
    QHostAddress m_publicAddress;
    bool m_stopped = false;
};
