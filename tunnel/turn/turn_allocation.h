#pragma once

#include "turn/relay_url.h"
#include "turn/stun_message.h"
#include "turn/turn_session.h"

#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <functional>

// One TCP allocation on a TURN relay (RFC 8656 with RFC 6062): its control connection, the
// refreshes of it and of its permissions, and the data connections to peers, each a plain byte
// stream once bound. Peers that connect to the relayed address arrive as peerConnected(); a
// connection to a peer is asked for with connectTo().
class TurnAllocation : public QObject
{
    Q_OBJECT

public:
    static constexpr quint32 kLifetimeSeconds = 600;
    // Whatever shorter lifetime the relay grants is kept, down to this.
    static constexpr quint32 kMinLifetimeSeconds = 10;
    // A permission lasts 300 s; a relay that grants short allocations may have shortened it
    // too, so permissions are also renewed with every refresh sooner than this.
    static constexpr int kPermissionRefreshMs = 150 * 1000;
    static constexpr int kConnectTimeoutMs = 10000;
    static constexpr int kBindTimeoutMs = 30000;
    // Data connections being bound at once; more attempts are turned away.
    static constexpr int kMaxBinding = 64;

    TurnAllocation(RelayUrl relay, TurnCredentials credentials, QObject *parent = nullptr);
    ~TurnAllocation() override;

    // Connects and allocates: allocated() or lost() follows.
    void start();
    // Gives the allocation back (a Refresh with lifetime 0) and closes; nothing follows but, when
    // true, released() once the relay has answered or the connection has ended.
    bool release();
    [[nodiscard]] bool isAllocated() const { return m_allocated; }
    [[nodiscard]] const Stun::Endpoint &relayed() const { return m_relayed; }
    [[nodiscard]] const RelayUrl &relay() const { return m_relay; }

    // Peers from these addresses may connect (ports do not matter); kept until changed.
    void permit(const QList<QHostAddress> &addresses);

    // A data connection to `peer` through the relay, handed to `done` (owned by the caller
    // from there), or none and why. Asked before allocated(), it waits for it.
    using Connected = std::function<void(QTcpSocket *socket, const QString &why)>;
    void connectTo(const Stun::Endpoint &peer, QObject *context, Connected done);

signals:
    void allocated(const Stun::Endpoint &relayed);
    // The allocation is gone or never came: the relay is unreachable, refused, or restarted.
    void lost(const QString &why);
    // A peer connected to the relayed address; the socket is the caller's.
    void peerConnected(QTcpSocket *socket, const Stun::Endpoint &peer);
    void log(const QString &line);
    void released();

private:
    void allocate();
    void refresh();
    // From an Allocate or Refresh answer: the next refresh, and the permissions' pace.
    void scheduleRefresh(const Stun::Message &answer);
    void sendPermissions();
    void onIndication(const Stun::Message &m);
    void bind(
        const QByteArray &connectionId, std::function<void(QTcpSocket *, const QString &)> done);
    void requestConnect(
        const Stun::Endpoint &peer, const QPointer<QObject> &context, const Connected &done);
    void loseWith(const QString &why);

    RelayUrl m_relay;
    TurnCredentials m_credentials;
    QTcpSocket *m_control = nullptr;
    TurnSession *m_session = nullptr;
    Stun::Endpoint m_relayed;
    bool m_allocated = false;
    bool m_over = false;
    QTimer m_refreshTimer;
    QTimer m_permissionTimer;
    QList<QHostAddress> m_permitted;
    int m_binding = 0;
    struct Waiting
    {
        Stun::Endpoint peer;
        QPointer<QObject> context;
        Connected done;
    };
    QList<Waiting> m_waitingForAllocation;
};
