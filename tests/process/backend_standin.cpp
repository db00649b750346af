// Plays VantorelleBackend.exe in tests: copied into a folder under that name, it runs until
// killed. With a reply.json beside it, it also listens on 127.0.0.1:60703 with the key pair the
// app hands its backend, answers every request with that body and logs each request line to
// requests.log. It writes ready.<pid>
// beside itself once it is set up (listen-failed.<pid> when the port is taken).
#include "common/control_identity.h"
#include "common/tls_server.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

namespace {

void touch(const QString &path)
{
    QFile f(path);
    f.open(QIODevice::WriteOnly);
}

void appendLine(const QString &path, const QByteArray &line)
{
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Append))
        f.write(line + '\n');
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QDir dir(QCoreApplication::applicationDirPath());
    const QString pid = QString::number(QCoreApplication::applicationPid());

    QFile replyFile(dir.filePath(QStringLiteral("reply.json")));
    TlsServer server;
    if (replyFile.open(QIODevice::ReadOnly)) {
        const QByteArray body = replyFile.readAll();
        const std::optional<ControlIdentity> identity = ControlIdentity::fromPem(
            qgetenv(ControlIdentity::kCertificateVariable), qgetenv(ControlIdentity::kKeyVariable));
        if (!identity) {
            touch(dir.filePath(QStringLiteral("listen-failed.") + pid));
            return 2;
        }
        server.setSslConfiguration(identity->serverConfiguration());
        if (!server.listen(QHostAddress::LocalHost, 60703)) {
            touch(dir.filePath(QStringLiteral("listen-failed.") + pid));
            return 1;
        }
        QObject::connect(&server, &QTcpServer::newConnection, &server, [&server, &dir, body] {
            while (QTcpSocket *s = server.nextPendingConnection()) {
                auto *buffer = new QByteArray;
                QObject::connect(s, &QTcpSocket::disconnected, s, [s, buffer] {
                    delete buffer;
                    s->deleteLater();
                });
                QObject::connect(s, &QTcpSocket::readyRead, s, [s, buffer, &dir, body] {
                    *buffer += s->readAll();
                    qsizetype end;
                    while ((end = buffer->indexOf("\r\n\r\n")) >= 0) {
                        appendLine(dir.filePath(QStringLiteral("requests.log")),
                            buffer->left(buffer->indexOf("\r\n")));
                        buffer->remove(0, end + 4);
                        s->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                 "Content-Length: "
                            + QByteArray::number(body.size()) + "\r\n\r\n" + body);
                    }
                });
            }
        });
    }
    touch(dir.filePath(QStringLiteral("ready.") + pid));
    return QCoreApplication::exec();
}
