// A listener that records what reaches it: "listening" once it holds 127.0.0.1:PORT, then a
// "connection" line for every connection and a "bytes <hex>" line for every read. The tests run
// it as another user on the app's control port.
#include <QCoreApplication>
#include <QTcpServer>
#include <QTcpSocket>

#include <cstdio>

namespace {

void say(const QByteArray &line)
{
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const quint16 port = argc > 1 ? quint16(QByteArray(argv[1]).toUInt()) : 60703;
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, port)) {
        say("cannot listen: " + server.errorString().toUtf8());
        return 1;
    }
    QObject::connect(&server, &QTcpServer::newConnection, [&server] {
        while (QTcpSocket *socket = server.nextPendingConnection()) {
            say("connection");
            QObject::connect(socket, &QTcpSocket::readyRead, socket,
                [socket] { say("bytes " + socket->readAll().toHex()); });
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
    say("listening");
    return QCoreApplication::exec();
}
