#pragma once

#include "tunnel_client.h"

#include <QHostAddress>
#include <QObject>
#include <QTcpServer>

// Listens locally; every local connection becomes one tunnel to the host.
class Connector : public QObject
{
    Q_OBJECT

public:
    Connector(QString hostName, quint16 hostPort, TunnelClient::Credentials credentials,
        QObject *parent = nullptr);

    // False with a reason when the local address cannot be listened on.
    bool listen(const QHostAddress &address, quint16 port, QString *error);
    [[nodiscard]] quint16 localPort() const { return m_server.serverPort(); }

signals:
    // The host refused, or the other end could not prove the code: nothing further can succeed.
    void refused(const QString &message);

private:
    void onLocalConnection();
    void openTunnel(QTcpSocket *local);

    QTcpServer m_server;
    QString m_hostName;
    quint16 m_hostPort;
    TunnelClient::Credentials m_credentials;
};
