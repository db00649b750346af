#include "tunnel_server.h"

#include "relay.h"

#include <QTcpSocket>
#include <QTimer>

TunnelServer::TunnelServer(Settings settings, Authorizer authorizer, QObject *parent)
    : QObject(parent)
    , m_settings(std::move(settings))
    , m_authorizer(std::move(authorizer))
{
    m_clock.start();
    connect(&m_server, &QTcpServer::newConnection, this, &TunnelServer::onNewConnection);
}

TunnelServer::~TunnelServer()
{
    stop();
}

bool TunnelServer::start(QString *error)
{
    if (m_server.isListening())
        return true;
    // Until the tunnel is encrypted, nothing but this machine may reach it.
    if (!m_settings.listenAddress.isLoopback()) {
        *error = QStringLiteral(
            "the tunnel listens only on a loopback address (not %1) until it is encrypted")
                     .arg(m_settings.listenAddress.toString());
        return false;
    }
    if (!m_server.listen(m_settings.listenAddress, m_settings.listenPort)) {
        *error = QStringLiteral("cannot listen on %1:%2: %3")
                     .arg(m_settings.listenAddress.toString())
                     .arg(m_settings.listenPort)
                     .arg(m_server.errorString());
        return false;
    }
    return true;
}

void TunnelServer::stop()
{
    m_server.close();
    const auto pending = std::exchange(m_pending, {});
    for (const QPointer<QTcpSocket> &s : pending) {
        if (s) {
            s->abort();
            s->deleteLater();
        }
    }
    const auto relays = std::exchange(m_relays, {});
    for (const QPointer<Relay> &r : relays) {
        if (r)
            r->close();
    }
    if (!m_clients.isEmpty()) {
        m_clients.clear();
        emit clientsChanged();
    }
}

int TunnelServer::openTunnels() const
{
    int n = 0;
    for (const auto &c : m_clients)
        n += c.second;
    return n;
}

void TunnelServer::onNewConnection()
{
    m_pending.removeAll(nullptr);
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        socket->setParent(this);
        m_pending.append(socket);
        if (isBlocked(socket->peerAddress())) {
            refuse(socket, Handshake::kTooManyAttempts,
                QStringLiteral("Too many failed attempts from this address; try again later."));
            continue;
        }
        // The handshake line must fit here; a longer one is refused, not buffered.
        socket->setReadBufferSize(Handshake::kMaxLineBytes);
        auto *timer = new QTimer(socket);
        timer->setSingleShot(true);
        connect(timer, &QTimer::timeout, socket, [this, socket] {
            refuse(socket, Handshake::kMalformed,
                QStringLiteral("No handshake within the time allowed."));
        });
        timer->start(m_settings.handshakeTimeoutMs);
        connect(
            socket, &QTcpSocket::readyRead, socket, [this, socket] { onHandshakeLine(socket); });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
}

void TunnelServer::onHandshakeLine(QTcpSocket *socket)
{
    if (!socket->canReadLine()) {
        if (socket->bytesAvailable() >= Handshake::kMaxLineBytes) {
            recordFailure(socket->peerAddress());
            refuse(socket, Handshake::kMalformed, QStringLiteral("The handshake is too long."));
        }
        return;
    }
    // One line only: from here on the bytes belong to the tunnel.
    disconnect(socket, &QTcpSocket::readyRead, socket, nullptr);
    qDeleteAll(socket->findChildren<QTimer *>(Qt::FindDirectChildrenOnly));
    const QByteArray line = socket->readLine(Handshake::kMaxLineBytes + 1).chopped(1);
    const auto parsed = Handshake::parseHello(line);
    if (!parsed.hello) {
        recordFailure(socket->peerAddress());
        refuse(socket, Handshake::kMalformed,
            QStringLiteral("Malformed handshake: %1.").arg(parsed.error));
        return;
    }
    const Handshake::Reply verdict = m_authorizer(*parsed.hello);
    if (verdict.code != Handshake::kSuccess) {
        recordFailure(socket->peerAddress());
        refuse(socket, verdict.code, verdict.message);
        return;
    }
    openTarget(socket, parsed.hello->clientID);
}

void TunnelServer::refuse(QTcpSocket *socket, int code, const QString &message)
{
    disconnect(socket, &QTcpSocket::readyRead, socket, nullptr);
    qDeleteAll(socket->findChildren<QTimer *>(Qt::FindDirectChildrenOnly));
    // A blocked address was reported once when the block began.
    if (code != Handshake::kTooManyAttempts)
        emit log(QStringLiteral("tunnel: refused a connection from %1: %2")
                     .arg(socket->peerAddress().toString(), message));
    socket->write(Handshake::encodeReply({code, message}));
    socket->disconnectFromHost();
}

void TunnelServer::openTarget(QTcpSocket *client, const QString &clientId)
{
    auto *target = new QTcpSocket(this);
    m_pending.append(target);
    connect(target, &QTcpSocket::connected, this, [this, client, target, clientId] {
        m_pending.removeAll(client);
        m_pending.removeAll(target);
        disconnect(client, nullptr, client, nullptr);
        disconnect(client, nullptr, target, nullptr);
        disconnect(target, nullptr, this, nullptr);
        client->write(Handshake::encodeReply({Handshake::kSuccess, QStringLiteral("Connected.")}));
        auto *relay = new Relay(client, target, Relay::kDefaultHighWater, this);
        m_relays.append(relay);
        noteOpened(clientId);
        connect(relay, &Relay::finished, this, [this, relay, clientId] {
            if (m_relays.removeAll(relay) > 0)
                noteClosed(clientId);
        });
    });
    connect(target, &QTcpSocket::errorOccurred, this, [this, client, target] {
        m_pending.removeAll(target);
        target->deleteLater();
        emit log(QStringLiteral("tunnel: the shared service at %1:%2 is not reachable: %3")
                     .arg(m_settings.targetHost)
                     .arg(m_settings.targetPort)
                     .arg(target->errorString()));
        if (client)
            refuse(client, Handshake::kTargetUnreachable,
                QStringLiteral("The shared service on the host is not reachable."));
    });
    // A client that leaves while the target is still being reached takes it along.
    connect(client, &QTcpSocket::disconnected, target, [target] { target->abort(); });
    target->connectToHost(m_settings.targetHost, m_settings.targetPort);
}

void TunnelServer::noteOpened(const QString &clientId)
{
    emit tunnelOpened(clientId);
    for (auto &c : m_clients) {
        if (c.first == clientId) {
            ++c.second;
            emit clientsChanged();
            return;
        }
    }
    m_clients.append({clientId, 1});
    emit clientsChanged();
}

void TunnelServer::noteClosed(const QString &clientId)
{
    emit tunnelClosed(clientId);
    for (qsizetype i = 0; i < m_clients.size(); ++i) {
        if (m_clients[i].first == clientId) {
            if (--m_clients[i].second == 0)
                m_clients.removeAt(i);
            emit clientsChanged();
            return;
        }
    }
}

bool TunnelServer::isBlocked(const QHostAddress &address)
{
    auto it = m_attempts.find(address.toString());
    return it != m_attempts.end() && it->blockedUntil > m_clock.elapsed();
}

void TunnelServer::recordFailure(const QHostAddress &address)
{
    const qint64 now = m_clock.elapsed();
    Attempts &a = m_attempts[address.toString()];
    a.failures.append(now);
    a.failures.removeIf([&](qint64 t) { return now - t > m_settings.failureWindowMs; });
    if (a.failures.size() >= m_settings.maxFailures && a.blockedUntil <= now) {
        a.blockedUntil = now + m_settings.blockMs;
        a.failures.clear();
        emit log(QStringLiteral("tunnel: %1 failed handshakes from %2; refusing it for %3 s")
                     .arg(m_settings.maxFailures)
                     .arg(address.toString())
                     .arg(m_settings.blockMs / 1000));
    }
}
