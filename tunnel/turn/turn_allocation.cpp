/*
 * Keeps a TCP allocation on a relay and hands out sockets to the peers behind it. One control
 * connection carries the allocation, its refreshes, permissions and Connect requests; each peer
 * gets a further connection to the relay, tied to it in bind() by a connection ID. start() comes
 * first, as it creates the session the requests go through. Connects asked for before the
 * allocation stands are queued and sent when it does. m_over marks the end, which either release()
 * or loseWith() claims, whichever runs first.
 */
#include "turn/turn_allocation.h"

#include "turn/relay_socket.h"

namespace {
// Empty when the ID is missing or not 4 bytes long; both callers then give up on that connection.
QByteArray connectionIdOf(const Stun::Message &m)
{
    const auto id = m.value(Stun::ConnectionId);
    return id && id->size() == 4 ? *id : QByteArray();
}
} // namespace

TurnAllocation::TurnAllocation(RelayUrl relay, TurnCredentials credentials, QObject *parent)
    : QObject(parent)
    , m_relay(std::move(relay))
    , m_credentials(std::move(credentials))
{
    // Single-shot, because each successful answer arms it anew with the lifetime just granted.
    m_refreshTimer.setSingleShot(true);
    connect(&m_refreshTimer, &QTimer::timeout, this, &TurnAllocation::refresh);
    m_permissionTimer.setInterval(kPermissionRefreshMs);
    connect(&m_permissionTimer, &QTimer::timeout, this, &TurnAllocation::sendPermissions);
}

TurnAllocation::~TurnAllocation()
{
    // With m_over set, loseWith() does nothing, so tearing down emits no lost(). Queued connects
    // are dropped without their callbacks being run.
    m_over = true;
    m_waitingForAllocation.clear();
}

void TurnAllocation::start()
{
    m_control = RelaySocket::create(m_relay, this);
    m_control->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
    m_session = new TurnSession(m_control, m_credentials, this);
    connect(m_session, &TurnSession::broken, this, &TurnAllocation::loseWith);
    connect(m_session, &TurnSession::indication, this, &TurnAllocation::onIndication);
    RelaySocket::connectTo(m_control, m_relay, this, [this] { allocate(); });
    // A relay that drops our connection attempts would otherwise hold us for minutes.
    QTimer::singleShot(kConnectTimeoutMs, m_control, [this] {
        if (m_control->state() != QAbstractSocket::ConnectedState)
            loseWith(QStringLiteral("the relay did not answer within %1 s")
                         .arg(kConnectTimeoutMs / 1000));
    });
}

void TurnAllocation::allocate()
{
    Stun::Message m = Stun::Message::request(Stun::Allocate);
    // The protocol number goes in the top byte, with the other three zero: 6 becomes 0x06000000.
    m.addU32(Stun::RequestedTransport, quint32(Stun::kTransportTcp) << 24);
    m.addU32(Stun::Lifetime, kLifetimeSeconds);
    m_session->request(m, [this](const std::optional<Stun::Message> &r, const QString &why) {
        if (!r || r->cls != Stun::Class::Success)
            return loseWith(QStringLiteral("the relay refused the allocation: %1").arg(why));
        const auto relayed = r->address(Stun::XorRelayedAddress);
        if (!relayed || relayed->address.isNull() || relayed->port == 0)
            return loseWith(QStringLiteral("the relay's allocation names no relayed address"));
        m_relayed = *relayed;
        // Must be set before sendPermissions(), which does nothing without an allocation; this
        // call sends the addresses given to permit() in the meantime.
        m_allocated = true;
        scheduleRefresh(*r);
        sendPermissions();
        emit allocated(m_relayed);
        // The queue is emptied before the loop, so nothing a request sets off can change the list
        // being walked.
        for (const Waiting &w : std::exchange(m_waitingForAllocation, {}))
            requestConnect(w.peer, w.context, w.done);
    });
}

void TurnAllocation::refresh()
{
    Stun::Message m = Stun::Message::request(Stun::Refresh);
    m.addU32(Stun::Lifetime, kLifetimeSeconds);
    m_session->request(m, [this](const std::optional<Stun::Message> &r, const QString &why) {
        if (!r || r->cls != Stun::Class::Success)
            return loseWith(
                QStringLiteral("the relay did not refresh the allocation: %1").arg(why));
        scheduleRefresh(*r);
        // The interval is below the constant only when half the granted lifetime is. Both timers
        // then run equally long, and scheduleRefresh() has just restarted the permission timer,
        // perhaps before it could fire, so the permissions are renewed here.
        if (m_permissionTimer.interval() < kPermissionRefreshMs)
            sendPermissions(); // as short-lived as the allocation, perhaps
    });
}

void TurnAllocation::scheduleRefresh(const Stun::Message &answer)
{
    // At half the lifetime the relay granted, which may be shorter than what we asked for.
    const quint32 lifetime
        = std::clamp<quint32>(answer.u32(Stun::Lifetime).value_or(kLifetimeSeconds),
            kMinLifetimeSeconds, kLifetimeSeconds);
    // Half of it, in milliseconds: 600 s gives 300000 ms. The clamp above keeps a granted 0 from
    // making the timer fire without pause, and a huge value from overflowing the int.
    const int half = int(lifetime) * 500;
    m_refreshTimer.start(half);
    m_permissionTimer.start(std::min(half, kPermissionRefreshMs));
}

void TurnAllocation::permit(const QList<QHostAddress> &addresses)
{
    // Replaces the list, including addresses requestConnect() added. Those left out are no longer
    // renewed, but nothing is sent to withdraw them.
    m_permitted = addresses;
    if (m_allocated)
        sendPermissions();
}

void TurnAllocation::sendPermissions()
{
    if (!m_allocated || m_permitted.isEmpty())
        return;
    Stun::Message m = Stun::Message::request(Stun::CreatePermission);
    // A permission is for an address whatever the port, hence port 0. One request carries the
    // whole list, and a refusal is only logged: the allocation goes on.
    for (const QHostAddress &a : std::as_const(m_permitted))
        m.addAddress(Stun::XorPeerAddress, {a, 0});
    m_session->request(m, [this](const std::optional<Stun::Message> &r, const QString &why) {
        if (!r || r->cls != Stun::Class::Success)
            emit log(QStringLiteral("relay: the relay refused a permission: %1").arg(why));
    });
}

void TurnAllocation::onIndication(const Stun::Message &m)
{
    // m_allocated is cleared by release() and loseWith(), so attempts arriving after the end are
    // dropped here.
    if (m.method != Stun::ConnectionAttempt || !m_allocated)
        return;
    const QByteArray id = connectionIdOf(m);
    const auto peer = m.address(Stun::XorPeerAddress);
    if (id.isEmpty() || !peer)
        return;
    // m_binding also counts the binds of our own connects, as they go through bind() too, but only
    // incoming connections are turned away for it.
    if (m_binding >= kMaxBinding) {
        emit log(QStringLiteral("relay: turned away a connection from %1: %2 are being bound")
                     .arg(peer->toString())
                     .arg(m_binding));
        return;
    }
    bind(id, [this, peer = *peer](QTcpSocket *socket, const QString &why) {
        if (!socket)
            return emit log(QStringLiteral("relay: a connection from %1 could not be bound: %2")
                                .arg(peer.toString(), why));
        emit peerConnected(socket, peer);
    });
}

void TurnAllocation::bind(
    const QByteArray &connectionId, std::function<void(QTcpSocket *, const QString &)> done)
{
    // Matched by the decrement in `finish`, which its flag lets through once, however many of the
    // events below arrive.
    ++m_binding;
    auto *socket = RelaySocket::create(m_relay, this);
    // A child of the socket, so it goes when the socket does.
    auto *session = new TurnSession(socket, m_credentials, socket);
    session->seedFrom(*m_session);
    auto finished = std::make_shared<bool>(false);
    const auto finish = [this, socket, session, done, finished](bool ok, const QString &why) {
        if (std::exchange(*finished, true))
            return;
        --m_binding;
        // Once ConnectionBind succeeds, the connection carries the peer's bytes and no more STUN,
        // so the session has to let go before the socket is handed on.
        session->detach();
        // Not a plain delete: `finish` runs from the session's own signal or callback, which still
        // has to return into it.
        session->deleteLater();
        if (!ok) {
            socket->abort();
            socket->deleteLater();
            return done(nullptr, why);
        }
        // From here the receiver owns the socket, and it outlives this object. After a failure
        // `done` gets null and has nothing to free.
        socket->setParent(nullptr);
        done(socket, QString());
    };
    connect(session, &TurnSession::broken, socket,
        [finish](const QString &why) { finish(false, why); });
    RelaySocket::connectTo(socket, m_relay, session, [session, connectionId, finish] {
        Stun::Message m = Stun::Message::request(Stun::ConnectionBind);
        m.add(Stun::ConnectionId, connectionId);
        session->request(m, [finish](const std::optional<Stun::Message> &r, const QString &why) {
            if (!r || r->cls != Stun::Class::Success)
                return finish(false, why.isEmpty() ? QStringLiteral("refused") : why);
            finish(true, QString());
        });
    });
}

void TurnAllocation::connectTo(const Stun::Endpoint &peer, QObject *context, Connected done)
{
    // Turns null when the context is destroyed, and `done` is then skipped. A null context looks
    // the same, so with one `done` would never run.
    const QPointer<QObject> guard(context);
    if (!m_allocated) {
        m_waitingForAllocation.append({peer, guard, std::move(done)});
        return;
    }
    requestConnect(peer, guard, done);
}

void TurnAllocation::requestConnect(
    const Stun::Endpoint &peer, const QPointer<QObject> &context, const Connected &done)
{
    // A new address joins the list, so that the permission timer keeps renewing it, and its
    // permission is requested before the Connect.
    if (!m_permitted.contains(peer.address)) {
        m_permitted.append(peer.address);
        sendPermissions();
    }
    Stun::Message m = Stun::Message::request(Stun::Connect);
    m.addAddress(Stun::XorPeerAddress, peer);
    m_session->request(
        m, [this, context, done](const std::optional<Stun::Message> &r, const QString &why) {
            if (!context)
                return;
            if (!r || r->cls != Stun::Class::Success)
                return done(nullptr, QStringLiteral("the relay could not connect: %1").arg(why));
            const QByteArray id = connectionIdOf(*r);
            if (id.isEmpty())
                return done(nullptr, QStringLiteral("the relay's answer names no connection"));
            bind(id, [context, done](QTcpSocket *socket, const QString &bindWhy) {
                // The context may have gone while the bind was under way. The socket has no parent
                // by now, so nothing else would delete it.
                if (!context) {
                    if (socket) {
                        socket->abort();
                        socket->deleteLater();
                    }
                    return;
                }
                done(socket, bindWhy);
            });
        });
}

bool TurnAllocation::release()
{
    // Claimed first, so that the disconnect this leads to does not run loseWith() and emit lost().
    // True means released() is to follow; false means it was over already or there was no live
    // allocation to give back.
    if (std::exchange(m_over, true))
        return false;
    m_refreshTimer.stop();
    m_permissionTimer.stop();
    const bool held
        = m_allocated && m_control && m_control->state() == QAbstractSocket::ConnectedState;
    m_allocated = false;
    if (!held) {
        m_session->detach();
        return false;
    }
    Stun::Message m = Stun::Message::request(Stun::Refresh);
    // A Refresh with lifetime 0 asks the relay to delete the allocation.
    m.addU32(Stun::Lifetime, 0);
    // Its answer, or the end of the connection (which ends a TCP allocation too), says it is
    // gone.
    m_session->request(m, [this](const std::optional<Stun::Message> &, const QString &) {
        m_session->detach();
        if (m_control)
            m_control->disconnectFromHost();
        emit released();
    });
    // Starts writing the request now instead of waiting for the event loop.
    m_control->flush();
    return true;
}

void TurnAllocation::loseWith(const QString &why)
{
    // Also stops re-entry: the callbacks run below, such as allocate()'s, may call loseWith()
    // again.
    if (std::exchange(m_over, true))
        return;
    m_allocated = false;
    m_refreshTimer.stop();
    m_permissionTimer.stop();
    // Connections asked for hear why they will not come.
    m_session->abandon(why);
    // Only after abandon(), so that pending requests hear `why` and not whatever the closing
    // socket would report.
    if (m_control)
        m_control->abort();
    // These were never sent, so the session does not know them and they are told here.
    for (const Waiting &w : std::exchange(m_waitingForAllocation, {})) {
        if (w.context)
            w.done(nullptr, why);
    }
    // Last, when the timers are stopped and the callbacks have run, so a slot finds nothing still
    // pending.
    emit lost(why);
}
