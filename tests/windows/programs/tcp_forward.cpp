// Test-only: a Windows program that passes each connection it accepts on 127.0.0.1:LISTEN on to
// 127.0.0.1:TARGET, byte for byte. The Windows client tool lets only this user's Windows
// processes in; a Linux psql beside Wine is none, so it reaches the tool through this.
//
//   tcp_forward LISTEN TARGET      prints "listening" once it listens
#include <QCoreApplication>
#include <QTcpServer>
#include <QTcpSocket>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const quint16 listen = QByteArray(argc > 1 ? argv[1] : "").toUShort();
    const quint16 target = QByteArray(argc > 2 ? argv[2] : "").toUShort();
    if (argc != 3 || listen == 0 || target == 0) {
        std::fputs("usage: tcp_forward LISTEN TARGET\n", stderr);
        return 2;
    }
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, listen)) {
        std::fprintf(stderr, "tcp_forward: %s\n", qPrintable(server.errorString()));
        return 1;
    }
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        while (QTcpSocket *in = server.nextPendingConnection()) {
            auto *out = new QTcpSocket(in);
            const auto pass = [](QTcpSocket *from, QTcpSocket *to) {
                QObject::connect(from, &QTcpSocket::readyRead, to, [from, to] {
                    if (to->state() == QAbstractSocket::ConnectedState)
                        to->write(from->readAll());
                });
                QObject::connect(
                    from, &QTcpSocket::disconnected, to, [to] { to->disconnectFromHost(); });
            };
            pass(in, out);
            pass(out, in);
            QObject::connect(
                out, &QTcpSocket::connected, in, [in, out] { out->write(in->readAll()); });
            QObject::connect(in, &QTcpSocket::disconnected, in, &QObject::deleteLater);
            out->connectToHost(QHostAddress::LocalHost, target);
        }
    });
    std::puts("listening");
    std::fflush(stdout);
    return QCoreApplication::exec();
}
