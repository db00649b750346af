// tunnel_flood: the two sides of bench/tunnel/flood.sh.
//
//   tunnel_flood flood --port P --rate N --from PATTERN --seconds S
//     N hellos a second to the host's tunnel on [::1]:P, each from the next address of PATTERN
//     ("%1" is a counter in hex: "fd10:0:0:1::%1" stays in one /64, "fd20:%1::1" takes a /48
//     each); each connection reads the host's first line and closes.
//   tunnel_flood genuine --port P --from ADDRESS --peer ACCOUNT --every-ms M --seconds S
//       --target-port T
//     a real tunnel handshake (the client tool's own) every M ms from ADDRESS, timed from
//     connecting to the host's "Connected."; it listens on 127.0.0.1:T as the shared service.
//     The pairing code comes from VANTORELLE_PAIRING_CODE.
//     With --until-done it waits, once the time is up, for every handshake it began.
//   tunnel_flood guess --port P --from PATTERN --peer ACCOUNT --count N --per-address K
//       --seconds S
//     N handshakes with a wrong code at once, K from each address of PATTERN; counts the
//     answers by code once all have come (S seconds at most).
//   tunnel_flood hold --port P --from PATTERN --count N --addresses K --seconds S
//     N connections open with no hello from the first K addresses of PATTERN, each one opened
//     again when the host closes it; how many the host holds at the end, how many it refused.
//   tunnel_flood control --port P --every-ms M --seconds S
//     GET /host/status on 127.0.0.1:P every M ms whether or not the last answer came (on up to
//     eight keep-alive connections), timed from sending to the whole answer; the control secret
//     comes from VANTORELLE_CONTROL_SECRET.
//
// Prints "key value" lines when the time is up.
#include "handshake.h"
#include "tunnel_client.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QMap>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>

namespace {
void print(const char *key, const QString &value)
{
    std::printf("%s %s\n", key, qPrintable(value));
}

QString percentile(QList<double> values, double p)
{
    if (values.isEmpty())
        return QStringLiteral("-");
    std::sort(values.begin(), values.end());
    const qsizetype i = std::min(values.size() - 1, qsizetype(p * double(values.size())));
    return QString::number(values.at(i), 'f', 1);
}

int flood(quint16 port, int rate, const QString &pattern, int seconds)
{
    struct Counts
    {
        int sent = 0;
        int challenged = 0;
        int refused = 0;
        int failed = 0;
    } counts;
    QElapsedTimer clock;
    clock.start();
    quint32 next = 1;
    QObject sockets; // gone before what their handlers use
    const auto one = [&] {
        auto *socket = new QTcpSocket(&sockets);
        const QHostAddress from(pattern.arg(next++ % 0xffff + 1, 0, 16));
        if (!socket->bind(from)) {
            ++counts.failed;
            socket->deleteLater();
            return;
        }
        ++counts.sent;
        QObject::connect(socket, &QTcpSocket::connected, socket,
            [socket] { socket->write(Handshake::encodeHello()); });
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, &counts] {
            if (!socket->canReadLine())
                return;
            const QByteArray line = socket->readLine().trimmed();
            if (Handshake::parseChallenge(line).value)
                ++counts.challenged;
            else
                ++counts.refused;
            socket->abort();
            socket->deleteLater();
        });
        QObject::connect(socket, &QTcpSocket::errorOccurred, socket, [socket, &counts] {
            ++counts.failed;
            socket->deleteLater();
        });
        socket->connectToHost(QHostAddress::LocalHostIPv6, port);
    };
    QTimer pace;
    pace.setTimerType(Qt::PreciseTimer);
    QObject::connect(&pace, &QTimer::timeout, [&] {
        const qint64 due = clock.elapsed() * rate / 1000;
        while (counts.sent + counts.failed < due)
            one();
        if (clock.elapsed() >= seconds * 1000LL)
            qApp->quit();
    });
    pace.start(2);
    QCoreApplication::exec();
    print("flood-sent", QString::number(counts.sent));
    print("flood-challenged", QString::number(counts.challenged));
    print("flood-refused", QString::number(counts.refused));
    print("flood-failed", QString::number(counts.failed));
    return 0;
}

// One handshake of the client tool's own from `from`; done(code, message, ms) once it ends, code
// 2000 when the tunnel opened and 0 when the client gave up or failed.
void handshake(QObject *owner, quint16 port, const QHostAddress &from,
    const TunnelClient::Credentials &who, std::function<void(int, const QString &, double)> done)
{
    auto *socket = new QTcpSocket(owner);
    if (!socket->bind(from)) {
        socket->deleteLater();
        return done(0, QStringLiteral("cannot bind %1").arg(from.toString()), 0);
    }
    auto clock = std::make_shared<QElapsedTimer>();
    clock->start();
    socket->connectToHost(QHostAddress::LocalHostIPv6, port);
    auto *client = new TunnelClient(socket, who, socket);
    const auto end = [socket, clock, done](int code, const QString &message) {
        done(code, message, double(clock->nsecsElapsed()) / 1e6);
        socket->abort();
        socket->deleteLater();
    };
    QObject::connect(client, &TunnelClient::ready, socket,
        [end] { end(Handshake::kSuccess, QStringLiteral("Connected.")); });
    QObject::connect(client, &TunnelClient::refused, socket, end);
    QObject::connect(client, &TunnelClient::failed, socket, [end](const QString &m) { end(0, m); });
    QObject::connect(client, &TunnelClient::hostUnproven, socket,
        [end] { end(0, QStringLiteral("host unproven")); });
}

// Listens as the shared service: takes connections and holds them until their tunnel closes.
bool serveTarget(QTcpServer &target, quint16 port)
{
    if (!target.listen(QHostAddress::LocalHost, port)) {
        std::fprintf(stderr, "tunnel_flood: cannot listen on %u\n", unsigned(port));
        return false;
    }
    QObject::connect(&target, &QTcpServer::newConnection, &target, [&target] {
        while (QTcpSocket *s = target.nextPendingConnection())
            QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
    });
    return true;
}

int genuine(quint16 port, const QHostAddress &from, const QString &account, int everyMs,
    int seconds, quint16 targetPort, bool untilDone)
{
    QTcpServer target;
    if (!serveTarget(target, targetPort))
        return 1;
    const TunnelClient::Credentials who {
        account, qEnvironmentVariable("VANTORELLE_PAIRING_CODE"), QStringLiteral("bench")};
    QList<double> times;
    int started = 0;
    int failures = 0;
    bool stopped = false;
    QString lastFailure;
    const auto finishedAll = [&] { return stopped && started == failures + times.size(); };
    QObject sockets; // gone before what their handlers use
    const auto one = [&] {
        ++started;
        handshake(&sockets, port, from, who, [&](int code, const QString &message, double ms) {
            times << ms;
            if (code != Handshake::kSuccess) {
                times.removeLast();
                ++failures;
                lastFailure = QStringLiteral("%1 %2 after %3 ms").arg(code).arg(message).arg(ms);
            }
            if (untilDone && finishedAll())
                qApp->quit();
        });
    };
    QTimer every;
    QObject::connect(&every, &QTimer::timeout, one);
    every.start(everyMs);
    one();
    QTimer::singleShot(seconds * 1000, qApp, [&] {
        every.stop();
        stopped = true;
        if (!untilDone || finishedAll())
            qApp->quit();
    });
    QCoreApplication::exec();
    print("handshakes", QString::number(times.size()));
    print("handshake-ms-p50", percentile(times, 0.5));
    print("handshake-ms-p99", percentile(times, 0.99));
    print("handshake-ms-max", percentile(times, 1.0));
    print("handshake-failures", QString::number(failures));
    print("handshake-unfinished", QString::number(started - failures - int(times.size())));
    if (!lastFailure.isEmpty())
        print("handshake-last-failure", lastFailure);
    return 0;
}

// `count` handshakes with a wrong code at once, `perAddress` of them from each address of the
// pattern; waits for every answer (at most `seconds`) and counts them by code.
int guess(quint16 port, const QString &pattern, const QString &account, int count, int perAddress,
    int seconds)
{
    const TunnelClient::Credentials who {
        account, QStringLiteral("wrong guess"), QStringLiteral("guesser")};
    QMap<int, int> byCode;
    QMap<int, double> lastByCode;
    int answered = 0;
    QObject sockets; // gone before what their handlers use
    for (int i = 0; i < count; ++i) {
        handshake(&sockets, port, QHostAddress(pattern.arg(i / std::max(1, perAddress) + 1, 0, 16)),
            who, [&](int code, const QString &, double ms) {
                ++byCode[code];
                lastByCode[code] = std::max(lastByCode.value(code), ms);
                if (++answered == count)
                    qApp->quit();
            });
    }
    QTimer::singleShot(seconds * 1000, qApp, &QCoreApplication::quit);
    QCoreApplication::exec();
    for (auto it = byCode.cbegin(); it != byCode.cend(); ++it) {
        std::printf("guess-answer-%d %d (the last after %.0f ms)\n", it.key(), it.value(),
            lastByCode.value(it.key()));
    }
    print("guess-unanswered", QString::number(count - answered));
    return 0;
}

// Keeps `count` connections open with no hello, spread over the pattern's first `addresses`
// addresses, opening a new one 100 ms after the host closes one; after `seconds` says how many
// the host holds (open for 500 ms or more, not refused) and how many it refused meanwhile.
int hold(quint16 port, const QString &pattern, int count, int addresses, int seconds)
{
    int refused = 0;
    int next = 0;
    bool stopping = false;
    QHash<QTcpSocket *, qint64> openSince;
    QElapsedTimer clock;
    clock.start();
    QObject sockets; // gone before what their handlers use
    std::function<void()> one = [&] {
        auto *socket = new QTcpSocket(&sockets);
        const QHostAddress from(pattern.arg(next++ % std::max(1, addresses) + 1, 0, 16));
        if (!socket->bind(from)) {
            socket->deleteLater();
            return;
        }
        QObject::connect(socket, &QTcpSocket::connected, socket,
            [&, socket] { openSince.insert(socket, clock.elapsed()); });
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [&, socket] {
            if (socket->readAll().contains("4290")) {
                ++refused;
                openSince.remove(socket);
            }
        });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, [&, socket] {
            openSince.remove(socket);
            socket->deleteLater();
            if (!stopping)
                QTimer::singleShot(100, &sockets, one);
        });
        socket->connectToHost(QHostAddress::LocalHostIPv6, port);
    };
    for (int i = 0; i < count; ++i)
        one();
    QTimer::singleShot(seconds * 1000, qApp, [&] {
        stopping = true;
        qApp->quit();
    });
    QCoreApplication::exec();
    const qint64 now = clock.elapsed();
    print("hold-held",
        QString::number(std::count_if(openSince.cbegin(), openSince.cend(),
            [now](qint64 since) { return now - since >= 500; })));
    print("hold-refused", QString::number(refused));
    return 0;
}

int control(quint16 port, int everyMs, int seconds)
{
    const QByteArray request
        = "GET /host/status HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer "
        + qgetenv("VANTORELLE_CONTROL_SECRET") + "\r\n\r\n";
    struct Connection
    {
        QTcpSocket socket;
        QElapsedTimer sent;
        QByteArray received;
        bool busy = false;
    };
    QList<double> times;
    int errors = 0;
    int skipped = 0;
    const auto answered = [&](Connection &c) {
        c.received += c.socket.readAll();
        const qsizetype end = c.received.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        qsizetype length = 0;
        for (const QByteArray &header : c.received.left(end).split('\n')) {
            if (header.toLower().startsWith("content-length:"))
                length = header.mid(15).trimmed().toLongLong();
        }
        if (c.received.size() < end + 4 + length)
            return;
        times << double(c.sent.nsecsElapsed()) / 1e6;
        if (!c.received.startsWith("HTTP/1.1 200"))
            ++errors;
        c.received.clear();
        c.busy = false;
    };
    std::vector<std::unique_ptr<Connection>> pool; // gone before what their handlers use
    const auto one = [&] {
        Connection *idle = nullptr;
        for (const auto &c : pool) {
            if (!c->busy && c->socket.state() == QAbstractSocket::ConnectedState) {
                idle = c.get();
                break;
            }
        }
        if (!idle) {
            if (pool.size() >= 8) {
                ++skipped;
                return;
            }
            pool.push_back(std::make_unique<Connection>());
            idle = pool.back().get();
            Connection *c = idle;
            QObject::connect(&c->socket, &QTcpSocket::readyRead, [&answered, c] { answered(*c); });
            QObject::connect(&c->socket, &QTcpSocket::errorOccurred, [&errors, c] {
                ++errors;
                c->busy = true; // not used again
            });
            c->socket.connectToHost(QHostAddress::LocalHost, port);
            if (!c->socket.waitForConnected(5000)) {
                ++errors;
                return;
            }
        }
        idle->busy = true;
        idle->sent.start();
        idle->socket.write(request);
    };
    QTimer every;
    every.setTimerType(Qt::PreciseTimer);
    QObject::connect(&every, &QTimer::timeout, one);
    every.start(everyMs);
    QTimer::singleShot(seconds * 1000, qApp, &QCoreApplication::quit);
    QCoreApplication::exec();
    print("control-requests", QString::number(times.size()));
    print("control-ms-p50", percentile(times, 0.5));
    print("control-ms-p99", percentile(times, 0.99));
    print("control-ms-max", percentile(times, 1.0));
    print("control-errors", QString::number(errors));
    print("control-skipped", QString::number(skipped));
    return 0;
}
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addPositionalArgument(QStringLiteral("mode"), QStringLiteral("flood or genuine"));
    const QCommandLineOption port(
        QStringLiteral("port"), QStringLiteral("tunnel port"), QStringLiteral("port"));
    const QCommandLineOption rate(QStringLiteral("rate"), QStringLiteral("hellos a second"),
        QStringLiteral("n"), QStringLiteral("255"));
    const QCommandLineOption from(
        QStringLiteral("from"), QStringLiteral("address or pattern"), QStringLiteral("address"));
    const QCommandLineOption seconds(QStringLiteral("seconds"), QStringLiteral("how long"),
        QStringLiteral("s"), QStringLiteral("10"));
    const QCommandLineOption peer(
        QStringLiteral("peer"), QStringLiteral("account"), QStringLiteral("account"));
    const QCommandLineOption every(QStringLiteral("every-ms"), QStringLiteral("a handshake every"),
        QStringLiteral("ms"), QStringLiteral("250"));
    const QCommandLineOption targetPort(QStringLiteral("target-port"),
        QStringLiteral("where to listen as the shared service"), QStringLiteral("port"));
    const QCommandLineOption untilDone(QStringLiteral("until-done"),
        QStringLiteral("after the time is up, wait for every handshake begun"));
    const QCommandLineOption count(QStringLiteral("count"), QStringLiteral("how many"),
        QStringLiteral("n"), QStringLiteral("1"));
    const QCommandLineOption perAddress(QStringLiteral("per-address"),
        QStringLiteral("guesses from each address"), QStringLiteral("n"), QStringLiteral("1"));
    const QCommandLineOption addresses(QStringLiteral("addresses"),
        QStringLiteral("addresses to spread over"), QStringLiteral("n"), QStringLiteral("1"));
    parser.addOptions({port, rate, from, seconds, peer, every, targetPort, untilDone, count,
        perAddress, addresses});
    parser.process(app);
    const QString mode = parser.positionalArguments().value(0);
    const auto tunnelPort = quint16(parser.value(port).toUInt());
    if (mode == QLatin1String("flood"))
        return flood(tunnelPort, parser.value(rate).toInt(), parser.value(from),
            parser.value(seconds).toInt());
    if (mode == QLatin1String("control"))
        return control(tunnelPort, parser.value(every).toInt(), parser.value(seconds).toInt());
    if (mode == QLatin1String("genuine"))
        return genuine(tunnelPort, QHostAddress(parser.value(from)), parser.value(peer),
            parser.value(every).toInt(), parser.value(seconds).toInt(),
            quint16(parser.value(targetPort).toUInt()), parser.isSet(untilDone));
    if (mode == QLatin1String("guess"))
        return guess(tunnelPort, parser.value(from), parser.value(peer),
            parser.value(count).toInt(), parser.value(perAddress).toInt(),
            parser.value(seconds).toInt());
    if (mode == QLatin1String("hold"))
        return hold(tunnelPort, parser.value(from), parser.value(count).toInt(),
            parser.value(addresses).toInt(), parser.value(seconds).toInt());
    parser.showHelp(2);
}
