// Another user's program on the app's control port, as an attacker on the same machine would
// run it; it records what reaches it. Usage: foreign_listener PORT [MODE [ADDRESS]].
//   plain   listens and reads (the default);
//   tls     listens and completes TLS with a key pair of its own, then reads;
//   toggle  binds without listening, which keeps the user's backend off the port, then
//           switches between listening for 300 us and shut for 700 us, and keeps every
//           connection it wins open;
//   seize   tries to bind every millisecond until the port is free (the user's backend ended),
//           then listens and reads.
// It prints "listening" once it holds the port, then "connection" for every connection,
// "encrypted" for every TLS handshake it completed and "bytes <hex>" for every read (decrypted
// in tls mode), and answers every read as the backend would, with a made-up status of 3.
// ADDRESS is 127.0.0.1 unless given.
#include "common/control_identity.h"
#include "common/tls_server.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

const QByteArray kMadeUpReply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                "Content-Length: 48\r\n\r\n"
                                R"({"code":2000,"message":"ok","data":{"status":3}})";

void say(const QByteArray &line)
{
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void record(QTcpServer &server)
{
    QObject::connect(&server, &QTcpServer::newConnection, [&server] {
        while (QTcpSocket *socket = server.nextPendingConnection()) {
            say("connection");
            if (auto *tls = qobject_cast<QSslSocket *>(socket))
                QObject::connect(tls, &QSslSocket::encrypted, tls, [] { say("encrypted"); });
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                say("bytes " + socket->readAll().toHex());
                socket->write(kMadeUpReply);
            });
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
}

// The toggling squatter, on plain sockets: Qt cannot listen on a socket it has shut.
[[noreturn]] void toggle(const QHostAddress &address, quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Without SO_REUSEADDR: bound, even while shut, no one else may bind the port.
    sockaddr_in where {};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    where.sin_addr.s_addr = htonl(address.toIPv4Address());
    if (::bind(fd, reinterpret_cast<sockaddr *>(&where), sizeof where) != 0) {
        say("cannot bind: " + QByteArray(std::strerror(errno)));
        std::exit(1);
    }
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    say("listening");
    std::vector<pollfd> won;
    for (;;) {
        ::listen(fd, 16);
        ::usleep(300);
        for (int c; (c = ::accept(fd, nullptr, nullptr)) >= 0;) {
            say("connection");
            won.push_back({c, POLLIN, 0});
        }
        ::shutdown(fd, SHUT_RD);
        ::poll(won.data(), won.size(), 0);
        for (pollfd &p : won) {
            if (p.revents & POLLIN) {
                char buffer[16384];
                const ssize_t n = ::read(p.fd, buffer, sizeof buffer);
                if (n > 0) {
                    say("bytes " + QByteArray(buffer, n).toHex());
                    (void)!::write(p.fd, kMadeUpReply.constData(), size_t(kMadeUpReply.size()));
                } else
                    p.events = 0; // closed by the peer; kept, as a squatter would
            }
        }
        ::usleep(700);
    }
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const quint16 port = argc > 1 ? quint16(QByteArray(argv[1]).toUInt()) : 60703;
    const QByteArray mode = argc > 2 ? QByteArray(argv[2]) : QByteArray("plain");
    const QHostAddress address(
        argc > 3 ? QString::fromLatin1(argv[3]) : QStringLiteral("127.0.0.1"));
    if (mode == "toggle")
        toggle(address, port);

    TlsServer tls;
    QTcpServer plain;
    QTcpServer &server = mode == "tls" ? static_cast<QTcpServer &>(tls) : plain;
    if (mode == "tls")
        tls.setSslConfiguration(ControlIdentity::generate().serverConfiguration());
    record(server);
    if (mode == "seize") {
        say("waiting");
        while (!server.listen(address, port))
            ::usleep(1000);
    } else if (!server.listen(address, port)) {
        say("cannot listen: " + server.errorString().toUtf8());
        return 1;
    }
    say("listening");
    return QCoreApplication::exec();
}
