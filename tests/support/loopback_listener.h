#pragma once

#include <QByteArray>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>

#include <functional>

// Accepts on loopback; each connection is handed to `onConnection`.
class Listener : public QTcpServer
{
public:
    std::function<void(QTcpSocket *)> onConnection;
    Listener()
    {
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *s = nextPendingConnection())
                onConnection(s);
        });
        listen(QHostAddress::LocalHost);
    }
};

// Bytes no compression or pattern helps with, for streams whose every byte is checked.
inline QByteArray randomBytes(qsizetype n)
{
    QByteArray bytes(n, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), n / 4);
    for (qsizetype i = n / 4 * 4; i < n; ++i)
        bytes[i] = char(QRandomGenerator::global()->bounded(256));
    return bytes;
}
