// vantorelle-connect: reach the service a Vantorelle host shares, through its tunnel.
#include "client_config.h"
#include "client_id.h"
#include "common/console.h"
#include "connector.h"
#include "descriptor_limit.h"
#include "relay.h"
#include "rendezvous/rendezvous.h"
#include "secret_file.h"
#include "terminal.h"
#include "turn/relay_socket.h"
#include "turn/relay_url.h"
#include "turn/stun_binding.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QHostAddress>
#include <QProcessEnvironment>
#include <cstdio>

namespace {
enum ExitCode { Ok = 0, Failed = 1, Usage = 2, Refused = 3 };

int fail(int code, const QString &text)
{
    Console::errorLine(QStringLiteral("vantorelle-connect: ") + text);
    return code;
}

} // namespace

int main(int argc, char *argv[])
{
    preferQtEventLoop();
    // A thousand tunnels need more descriptors than the usual soft limit.
    DescriptorLimit::raiseToHard();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("vantorelle-connect"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Opens a local listener; every local connection becomes one tunnel to a Vantorelle host.\n"
        "The pairing code is read from VANTORELLE_PAIRING_CODE, or asked for on the terminal.\n"
        "Only this user's programs are served: connections from other users' sockets are refused.\n"
        "Exit codes: 0 stopped, 1 cannot listen, 2 bad usage, 3 refused by the host, or the\n"
        "other end could not prove that it knows the pairing code."));
    parser.addHelpOption();
    const QCommandLineOption host(QStringLiteral("host"),
        QStringLiteral("The host's tunnel: a name or address and the port, such as "
                       "myhost.local:60704, 192.0.2.10:60704 or [2001:db8::10]:60704."),
        QStringLiteral("host:port"));
    const QCommandLineOption peer(
        QStringLiteral("peer"), QStringLiteral("The host's account."), QStringLiteral("account"));
    const QCommandLineOption clientId(QStringLiteral("client-id"),
        QStringLiteral("The name the host lists this client under."), QStringLiteral("name"));
    const QCommandLineOption listen(QStringLiteral("listen"),
        QStringLiteral("Local address to listen on (default 127.0.0.1:15432), or unix:PATH for a "
                       "Unix socket only this user can open, in a folder of this user that "
                       "others cannot write to. psql finds it as -h FOLDER -p PORT when it is "
                       "named .s.PGSQL.PORT: --listen unix:$XDG_RUNTIME_DIR/.s.PGSQL.15432, then "
                       "psql -h $XDG_RUNTIME_DIR -p 15432."),
        QStringLiteral("address:port|unix:path"), QStringLiteral("127.0.0.1:15432"));
    const QCommandLineOption allowRemote(QStringLiteral("allow-remote-listen"),
        QStringLiteral("Allow a --listen address other machines can reach: every connection to "
                       "it enters the host with your pairing code."));
    const QCommandLineOption relay(QStringLiteral("relay"),
        QStringLiteral("Reach the host through this TURN relay instead of --host, such as "
                       "turn:relay.example.com:3478?transport=tcp; needs --relayed."),
        QStringLiteral("url"));
    const QCommandLineOption relayed(QStringLiteral("relayed"),
        QStringLiteral("The host's relayed address on the relay, as its console says it "
                       "(\"relay: reachable through ... at ADDRESS\")."),
        QStringLiteral("ip:port"));
    const QCommandLineOption relayUser(QStringLiteral("relay-user"),
        QStringLiteral("The relay's user name, with --relay-password-file."),
        QStringLiteral("name"));
    const QCommandLineOption relayPasswordFile(QStringLiteral("relay-password-file"),
        QStringLiteral("A file only you can read holding the relay user's password."),
        QStringLiteral("file"));
    const QCommandLineOption relaySecretFile(QStringLiteral("relay-auth-secret-file"),
        QStringLiteral("A file only you can read holding the relay's shared secret (instead of "
                       "a user and password); the name it signs is this client's ID."),
        QStringLiteral("file"));
    const QCommandLineOption relayCaFile(QStringLiteral("relay-ca-file"),
        QStringLiteral("For a turns: relay: CA certificates (PEM) to check the relay's against, "
                       "in place of the system's."),
        QStringLiteral("file"));
    const QCommandLineOption relayLanes(QStringLiteral("relay-lanes"),
        QStringLiteral("Connections each tunnel through the relay is spread over, 1 to %1 "
                       "(default %2): a relay holds each to a small window, so more carry more; "
                       "each takes an allocation of its own on the relay.")
            .arg(Handshake::kMaxLanes)
            .arg(Connector::kRelayLanes),
        QStringLiteral("n"), QString::number(Connector::kRelayLanes));
    const QCommandLineOption publicAddress(QStringLiteral("public-address"),
        QStringLiteral(
            "Print the address this machine's connections come from, as the --relay "
            "sees it, and exit: the host can permit it ([relay] permit=) so that this "
            "machine reaches the relayed address with --host, needing no relay account."));
    const QCommandLineOption rendezvous(QStringLiteral("rendezvous"),
        QStringLiteral("Find the host by its account (--peer) on this broker instead of --host, "
                       "such as mqtts://relay.example.com:8883: its direct addresses and, with "
                       "--relay, its relayed address are tried side by side."),
        QStringLiteral("url"));
    const QCommandLineOption rendezvousUser(QStringLiteral("rendezvous-user"),
        QStringLiteral("The broker's user name, with --rendezvous-password-file (default: "
                       "none)."),
        QStringLiteral("name"));
    const QCommandLineOption rendezvousPasswordFile(QStringLiteral("rendezvous-password-file"),
        QStringLiteral("A file only you can read holding the broker user's password."),
        QStringLiteral("file"));
    const QCommandLineOption rendezvousCaFile(QStringLiteral("rendezvous-ca-file"),
        QStringLiteral("For an mqtts: broker: CA certificates (PEM) trusted besides the "
                       "system's."),
        QStringLiteral("file"));
    const QCommandLineOption config(QStringLiteral("config"),
        QStringLiteral("Settings from this file's [client] section (peer=, client-id=, "
                       "rendezvous=, relay=, relay-user=, ... named as these options); options "
                       "given here win. Never the pairing code."),
        QStringLiteral("file"));
    parser.addOptions({host, peer, clientId, listen, allowRemote, relay, relayed, relayUser,
        relayPasswordFile, relaySecretFile, relayCaFile, relayLanes, publicAddress, rendezvous,
        rendezvousUser, rendezvousPasswordFile, rendezvousCaFile, config});
    if (!parser.parse(QCoreApplication::arguments()))
        return fail(Usage, parser.errorText());
    if (parser.isSet(QStringLiteral("help"))) {
        std::fputs(parser.helpText().toLocal8Bit().constData(), stdout);
        return Ok;
    }
    if (!parser.positionalArguments().isEmpty())
        return fail(Usage,
            QStringLiteral(
                "unexpected argument \"%1\" (the pairing code never goes on the command line)")
                .arg(parser.positionalArguments().constFirst()));
    QHash<QString, QString> fromFile;
    if (parser.isSet(config)) {
        QString why;
        const auto read = ClientConfig::read(parser.value(config), &why);
        if (!read)
            return fail(Usage, QStringLiteral("--config: %1").arg(why));
        fromFile = *read;
    }
    // An option given wins over the file.
    const auto isSet = [&](const QCommandLineOption &o) {
        return parser.isSet(o) || fromFile.contains(o.names().constFirst());
    };
    const auto value = [&](const QCommandLineOption &o) {
        return parser.isSet(o) ? parser.value(o)
                               : fromFile.value(o.names().constFirst(), parser.value(o));
    };
    if (parser.isSet(publicAddress)) {
        QString why;
        auto url = RelayUrl::parse(value(relay), &why);
        if (!url)
            return fail(Usage, QStringLiteral("--public-address needs --relay: %1").arg(why));
        url->caFile = value(relayCaFile);
        int rc = Failed;
        StunBinding binding(
            *url, [&rc](const std::optional<Stun::Endpoint> &mapped, const QString &why) {
                if (mapped) {
                    Console::line(mapped->address.toString());
                    rc = Ok;
                } else {
                    Console::errorLine(
                        QStringLiteral("vantorelle-connect: the relay did not say: %1").arg(why));
                }
                QCoreApplication::exit(rc);
            });
        QCoreApplication::exec();
        return rc;
    }
    // --host goes straight there, whatever the file says of other ways.
    const bool byHost = parser.isSet(host);
    const bool byAccount = !byHost && isSet(rendezvous);
    const bool throughRelay = !byHost && isSet(relay);
    if (byHost          ? parser.isSet(relay) || parser.isSet(rendezvous)
            : byAccount ? parser.isSet(relayed)
                        : !throughRelay)
        return fail(Usage,
            QStringLiteral("give either --host, or --relay with --relayed, or --rendezvous "
                           "(with --relay, if the host may only be reached through it); see "
                           "--help"));
    for (const QCommandLineOption *o : {&peer, &clientId}) {
        if (value(*o).isEmpty())
            return fail(
                Usage, QStringLiteral("--%1 is required; see --help").arg(o->names().constFirst()));
    }

    QString hostName, listenHost;
    quint16 hostPort = 0, listenPort = 0;
    std::optional<RelayUrl> relayUrl;
    Stun::Endpoint relayedAt;
    int lanes = Connector::kRelayLanes;
    if (throughRelay) {
        QString why;
        relayUrl = RelayUrl::parse(value(relay), &why);
        if (!relayUrl)
            return fail(Usage, QStringLiteral("--relay: %1").arg(why));
        if (isSet(relayCaFile)) {
            if (!relayUrl->tls)
                return fail(Usage, QStringLiteral("--relay-ca-file is for a turns: relay"));
            relayUrl->caFile = value(relayCaFile);
            if (!RelaySocket::checkCaFile(relayUrl->caFile, &why))
                return fail(Usage, QStringLiteral("--relay-ca-file: %1").arg(why));
        }
        QString relayedHost;
        if (!byAccount
            && (!Handshake::splitAddress(parser.value(relayed), &relayedHost, &relayedAt.port)
                || (relayedAt.address = QHostAddress(relayedHost)).isNull()))
            return fail(Usage,
                QStringLiteral("--relayed must be the host's relayed address, ip:port "
                               "(192.0.2.10:49152 or [2001:db8::10]:49152)"));
        bool lanesOk = false;
        lanes = value(relayLanes).toInt(&lanesOk);
        if (!lanesOk || lanes < 1 || lanes > Handshake::kMaxLanes)
            return fail(Usage,
                QStringLiteral("--relay-lanes must be a number from 1 to %1")
                    .arg(Handshake::kMaxLanes));
        const bool longTerm = isSet(relayUser) || isSet(relayPasswordFile);
        if (longTerm == isSet(relaySecretFile)
            || (longTerm && (value(relayUser).isEmpty() || !isSet(relayPasswordFile))))
            return fail(Usage,
                QStringLiteral("--relay needs --relay-user with --relay-password-file, or "
                               "--relay-auth-secret-file"));
    } else if (byHost && !Handshake::splitAddress(parser.value(host), &hostName, &hostPort)) {
        return fail(Usage,
            QStringLiteral("--host must be host:port, with an IPv6 address in brackets "
                           "([2001:db8::10]:60704)"));
    }
    RendezvousSettings broker;
    if (byAccount) {
        QString why;
        const auto endpoint = MqttClient::parseUrl(value(rendezvous), &why);
        if (!endpoint)
            return fail(Usage, QStringLiteral("--rendezvous: %1").arg(why));
        broker.brokerUrl = value(rendezvous);
        if (isSet(rendezvousCaFile)) {
            if (!endpoint->tls)
                return fail(Usage, QStringLiteral("--rendezvous-ca-file is for an mqtts: broker"));
            broker.caFile = value(rendezvousCaFile);
            if (!RelaySocket::checkCaFile(broker.caFile, &why))
                return fail(Usage, QStringLiteral("--rendezvous-ca-file: %1").arg(why));
        }
        if (value(rendezvousUser).isEmpty() != !isSet(rendezvousPasswordFile))
            return fail(Usage,
                QStringLiteral("--rendezvous-user and --rendezvous-password-file go together"));
        broker.username = value(rendezvousUser);
        if (isSet(rendezvousPasswordFile)) {
            const auto password = SecretFile::read(value(rendezvousPasswordFile), &why);
            if (!password)
                return fail(Usage, QStringLiteral("the broker's password: %1").arg(why));
            broker.password = *password;
        }
    }
    const QString listenText = value(listen);
    const bool unixSocket = listenText.startsWith(QLatin1String("unix:"));
    const QString socketPath = unixSocket ? listenText.mid(5) : QString();
    QHostAddress listenAddress;
    if (unixSocket) {
        if (socketPath.isEmpty())
            return fail(Usage, QStringLiteral("--listen unix: needs the socket's path"));
    } else {
        if (!Handshake::splitAddress(listenText, &listenHost, &listenPort))
            return fail(Usage, QStringLiteral("--listen must be address:port or unix:path"));
        listenAddress = listenHost == QLatin1String("localhost")
            ? QHostAddress(QHostAddress::LocalHost)
            : QHostAddress(listenHost);
        if (listenAddress.isNull())
            return fail(
                Usage, QStringLiteral("--listen needs a numeric address, such as 127.0.0.1"));
        // Whoever reaches the listener uses the tunnel as this user.
        if (!listenAddress.isLoopback() && !parser.isSet(allowRemote))
            return fail(Usage,
                QStringLiteral("--listen %1 can be reached from other machines, and every "
                               "connection to it enters the host with your pairing code; add "
                               "--allow-remote-listen if that is what you want")
                    .arg(listenText));
    }
    if (const QString problem = ClientId::problem(value(clientId)); !problem.isEmpty())
        return fail(Usage, QStringLiteral("--client-id: %1").arg(problem));

    // A command line is visible to every user of the machine; the code never comes from it.
    QString code
        = QProcessEnvironment::systemEnvironment().value(QStringLiteral("VANTORELLE_PAIRING_CODE"));
    if (code.isEmpty()) {
        const auto typed = Terminal::readSecret(QStringLiteral("Pairing code: "));
        if (!typed)
            return fail(Usage,
                QStringLiteral(
                    "no pairing code: set VANTORELLE_PAIRING_CODE or run on a terminal"));
        code = *typed;
    }
    if (code.isEmpty())
        return fail(Usage, QStringLiteral("the pairing code is empty"));

    Connector connector(
        hostName, hostPort, TunnelClient::Credentials {value(peer), code, value(clientId)});
    std::optional<TurnCredentials> relayCredentials;
    if (relayUrl) {
        QString why;
        const bool shared = isSet(relaySecretFile);
        const auto secret
            = SecretFile::read(value(shared ? relaySecretFile : relayPasswordFile), &why);
        if (!secret)
            return fail(Usage,
                QStringLiteral("the relay's %1: %2")
                    .arg(shared ? QStringLiteral("secret") : QStringLiteral("password"), why));
        relayCredentials = shared ? TurnCredentials::forSharedSecret(*secret, value(clientId))
                                  : TurnCredentials {value(relayUser), QString::fromUtf8(*secret)};
    }
    connector.setRelayLanes(lanes);
    if (byAccount)
        connector.useRendezvous(broker, relayUrl, relayCredentials.value_or(TurnCredentials {}));
    else if (relayUrl)
        connector.useRelay(*relayUrl, *relayCredentials, relayedAt);
    QString error;
    // A listener other machines may reach serves everyone who reaches it, as asked.
    const bool listening = unixSocket
        ? connector.listenUnix(socketPath, &error)
        : connector.listen(listenAddress, listenPort, !listenAddress.isLoopback(), &error);
    if (!listening)
        return fail(Failed, QStringLiteral("cannot listen on %1: %2").arg(listenText, error));
    QObject::connect(
        &connector, &Connector::refused, &app, [] { QCoreApplication::exit(Refused); });
    if (unixSocket)
        Console::line(QStringLiteral("listening on unix:%1").arg(connector.unixPath()));
    else
        Console::line(
            QStringLiteral("listening on %1:%2").arg(listenHost).arg(connector.localPort()));
    return QCoreApplication::exec();
}
