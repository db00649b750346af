#pragma once

#include <QTcpServer>
#include <QTcpSocket>

// A loopback TCP service that sends back whatever it gets: the far end of a tunnel in tests.
class EchoTarget : public QTcpServer
{
public:
    EchoTarget()
    {
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *s = nextPendingConnection())
                connect(s, &QTcpSocket::readyRead, s, [s] { s->write(s->readAll()); });
        });
        listen(QHostAddress::LocalHost);
    }
};
