// vantorelle-connect: reach the service a Vantorelle host shares, through its tunnel.
#include "common/console.h"
#include "connector.h"
#include "relay.h"
#include "terminal.h"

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
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("vantorelle-connect"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Opens a local listener; every local connection becomes one tunnel to a Vantorelle host.\n"
        "The pairing code is read from VANTORELLE_PAIRING_CODE, or asked for on the terminal.\n"
        "Exit codes: 0 stopped, 1 cannot listen, 2 bad usage, 3 refused by the host."));
    parser.addHelpOption();
    const QCommandLineOption host(QStringLiteral("host"),
        QStringLiteral("The host's tunnel address."), QStringLiteral("address:port"));
    const QCommandLineOption peer(
        QStringLiteral("peer"), QStringLiteral("The host's account."), QStringLiteral("account"));
    const QCommandLineOption clientId(QStringLiteral("client-id"),
        QStringLiteral("The name the host lists this client under."), QStringLiteral("name"));
    const QCommandLineOption listen(QStringLiteral("listen"),
        QStringLiteral("Local address to listen on (default 127.0.0.1:15432)."),
        QStringLiteral("address:port"), QStringLiteral("127.0.0.1:15432"));
    parser.addOptions({host, peer, clientId, listen});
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
    for (const QCommandLineOption *o : {&host, &peer, &clientId}) {
        if (parser.value(*o).isEmpty())
            return fail(
                Usage, QStringLiteral("--%1 is required; see --help").arg(o->names().constFirst()));
    }

    QString hostName, listenHost;
    quint16 hostPort = 0, listenPort = 0;
    if (!Handshake::splitAddress(parser.value(host), &hostName, &hostPort))
        return fail(Usage, QStringLiteral("--host must be address:port"));
    if (!Handshake::splitAddress(parser.value(listen), &listenHost, &listenPort))
        return fail(Usage, QStringLiteral("--listen must be address:port"));
    const QHostAddress listenAddress(listenHost);
    if (listenAddress.isNull())
        return fail(Usage, QStringLiteral("--listen needs a numeric address, such as 127.0.0.1"));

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
        hostName, hostPort, Handshake::Hello {parser.value(peer), code, parser.value(clientId)});
    QString error;
    if (!connector.listen(listenAddress, listenPort, &error))
        return fail(
            Failed, QStringLiteral("cannot listen on %1: %2").arg(parser.value(listen), error));
    QObject::connect(
        &connector, &Connector::refused, &app, [] { QCoreApplication::exit(Refused); });
    Console::line(QStringLiteral("listening on %1:%2").arg(listenHost).arg(connector.localPort()));
    return QCoreApplication::exec();
}
