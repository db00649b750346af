// port_mapping_probe: the host's port mapping from a command line, for tests across namespaces.
//
//   port_mapping_probe --port P [--lease S]
//     maps TCP port P on the router, prints a line at every change of state ("mapped by
//     PROTOCOL at ADDRESS:PORT", "no port mapping: WHY"), and on SIGTERM or SIGINT removes the
//     mapping, prints "stopped" and exits 0; on Windows the same on Ctrl+C in its console.
#include "common/termination.h"
#include "port_mapping/port_mapping.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <cstdio>

namespace {

void say(const QString &line)
{
    std::fprintf(stdout, "%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    const QCommandLineOption port(
        QStringLiteral("port"), QStringLiteral("local TCP port"), QStringLiteral("port"));
    const QCommandLineOption lease(QStringLiteral("lease"), QStringLiteral("lease asked for"),
        QStringLiteral("seconds"), QStringLiteral("3600"));
    parser.addOptions({port, lease});
    parser.process(app);
    bool portOk = false;
    const quint16 localPort = parser.value(port).toUShort(&portOk);
    bool leaseOk = false;
    const int leaseSeconds = parser.value(lease).toInt(&leaseOk);
    if (!portOk || localPort == 0 || !leaseOk || leaseSeconds <= 0) {
        say(QStringLiteral("usage: port_mapping_probe --port P [--lease S]"));
        return 2;
    }

    TerminationNotifier termination(TerminationNotifier::Interrupt | TerminationNotifier::Terminate
        | TerminationNotifier::ConsoleEvents);
    QString error;
    if (!termination.install(&error)) {
        say(error);
        return 1;
    }
    PortMappingSettings settings;
    settings.lease = std::chrono::seconds(leaseSeconds);
    PortMapping mapping(localPort, settings);
    QObject::connect(&mapping, &PortMapping::stateChanged, &app, [&mapping] {
        const auto state = mapping.state();
        if (state.mapped || !state.problem.isEmpty())
            say(state.summary());
    });
    QObject::connect(&termination, &TerminationNotifier::terminationRequested, &app,
        [&mapping](const QString &) {
            mapping.stop();
            say(QStringLiteral("stopped"));
            QCoreApplication::exit(0);
        });
    mapping.start();
    return app.exec();
}
