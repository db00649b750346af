#pragma once

#include "handshake.h"

#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QTcpServer>
#include <functional>

class Relay;
class QTcpSocket;

// The host side of the tunnel: authorised clients reach one local TCP service through it.
class TunnelServer : public QObject
{
    Q_OBJECT

public:
    struct Settings
    {
        QHostAddress listenAddress = QHostAddress::LocalHost;
        quint16 listenPort = 60704;
        QString targetHost = QStringLiteral("127.0.0.1");
        quint16 targetPort = 5432;
        int maxFailures = 5; // failed handshakes from one address...
        int failureWindowMs = 60000; // ...within this window...
        int blockMs = 60000; // ...refuse that address for this long
        int handshakeTimeoutMs = Handshake::kTimeoutMs;
    };

    // Decides a handshake: kSuccess, or a refusal code with a message for the client.
    using Authorizer = std::function<Handshake::Reply(const Handshake::Hello &)>;

    TunnelServer(Settings settings, Authorizer authorizer, QObject *parent = nullptr);
    ~TunnelServer() override;

    // Starts listening; false with a reason. Only loopback addresses are accepted while the
    // tunnel is not encrypted.
    bool start(QString *error);
    // Stops listening and closes every tunnel and every pending handshake.
    void stop();
    [[nodiscard]] bool isListening() const { return m_server.isListening(); }
    [[nodiscard]] quint16 port() const { return m_server.serverPort(); }

    // Client ID to open tunnels, in the order of first connection.
    [[nodiscard]] QList<QPair<QString, int>> clients() const { return m_clients; }
    [[nodiscard]] int openTunnels() const;

signals:
    // One line for the console; never carries a secret.
    void log(const QString &line);
    void clientsChanged();
    // One tunnel of clientId has opened or closed (not sent for those that stop() closes).
    void tunnelOpened(const QString &clientId);
    void tunnelClosed(const QString &clientId);

private:
    void onNewConnection();
    void onHandshakeLine(QTcpSocket *socket);
    void refuse(QTcpSocket *socket, int code, const QString &message);
    void openTarget(QTcpSocket *client, const QString &clientId);
    void noteOpened(const QString &clientId);
    void noteClosed(const QString &clientId);
    void recordFailure(const QHostAddress &address);
    [[nodiscard]] bool isBlocked(const QHostAddress &address);

    struct Attempts
    {
        QList<qint64> failures; // ms since m_clock started
        qint64 blockedUntil = -1;
    };

    Settings m_settings;
    Authorizer m_authorizer;
    QTcpServer m_server;
    QElapsedTimer m_clock;
    QHash<QString, Attempts> m_attempts;
    QList<QPair<QString, int>> m_clients;
    QList<QPointer<QTcpSocket>> m_pending;
    QList<QPointer<Relay>> m_relays;
};
