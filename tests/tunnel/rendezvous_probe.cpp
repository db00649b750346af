// rendezvous_probe: the rendezvous from a command line, for tests across namespaces.
//
//   rendezvous_probe publish --broker URL --account NAME --port P [--relayed ADDRESS:PORT]
//       [--user NAME --password-file FILE] [--ca-file FILE]
//     publishes the host's candidates for port P (and the relayed address), prints "published"
//     once the broker has them, and withdraws them on SIGTERM or SIGINT ("withdrawn", exit 0).
//   rendezvous_probe lookup --broker URL --account NAME [--user ... --password-file ...]
//       [--ca-file FILE] [--timeout-ms N]
//     prints "found JSON" (exit 0), or the outcome and its reason: exit 3 no record, 4 expired,
//     5 anything else.
#include "common/termination.h"
#include "rendezvous/direct_candidates.h"
#include "rendezvous/rendezvous.h"
#include "secret_file.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <cstdio>

namespace {

// Flushes after each line because stdout is block-buffered when it is a pipe: without it a test
// reading the probe would not see "published" while the process keeps running.
void say(const QString &line)
{
    std::fprintf(stdout, "%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

// Gives the word printed before a failed lookup's reason. The switch has no default, so a compiler
// that warns about unhandled enumerators points at one added later; the return after it covers
// values outside the list.
const char *outcomeName(RendezvousLookupResult::Outcome outcome)
{
    using Outcome = RendezvousLookupResult::Outcome;
    switch (outcome) {
    case Outcome::Found:
        return "found";
    case Outcome::NoRecord:
        return "no record";
    case Outcome::Expired:
        return "expired";
    case Outcome::Malformed:
        return "malformed";
    case Outcome::Unreachable:
        return "unreachable";
    case Outcome::Refused:
        return "refused";
    case Outcome::TimedOut:
        return "timed out";
    }
    return "?";
}

} // namespace

// Both commands share the broker settings, then part ways: a lookup returns its exit code without
// entering the event loop, while publish stays in the loop until the record is withdrawn. Exit
// code 2 stands for bad arguments or an unreadable password file, 1 for signal handling that could
// not be installed.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addPositionalArgument(QStringLiteral("command"), QStringLiteral("publish or lookup"));
    const QCommandLineOption broker(
        QStringLiteral("broker"), QStringLiteral("broker URL"), QStringLiteral("url"));
    const QCommandLineOption account(
        QStringLiteral("account"), QStringLiteral("account"), QStringLiteral("name"));
    const QCommandLineOption port(
        QStringLiteral("port"), QStringLiteral("tunnel port"), QStringLiteral("port"));
    const QCommandLineOption relayed(
        QStringLiteral("relayed"), QStringLiteral("relayed address"), QStringLiteral("address"));
    const QCommandLineOption user(
        QStringLiteral("user"), QStringLiteral("broker user"), QStringLiteral("name"));
    const QCommandLineOption passwordFile(QStringLiteral("password-file"),
        QStringLiteral("broker password file"), QStringLiteral("file"));
    const QCommandLineOption caFile(
        QStringLiteral("ca-file"), QStringLiteral("CA file"), QStringLiteral("file"));
    const QCommandLineOption timeout(QStringLiteral("timeout-ms"),
        QStringLiteral("lookup time-out"), QStringLiteral("ms"), QStringLiteral("10000"));
    parser.addOptions({broker, account, port, relayed, user, passwordFile, caFile, timeout});
    // On an unknown option process() prints the error and ends the program itself with exit code
    // 1, so code 2 comes only from the checks below.
    parser.process(app);
    // value(0) is an empty string when no command was given, which the next check turns into the
    // usage message.
    const QString command = parser.positionalArguments().value(0);
    if ((command != QLatin1String("publish") && command != QLatin1String("lookup"))
        || !parser.isSet(broker) || !parser.isSet(account)) {
        say(QStringLiteral(
            "usage: rendezvous_probe publish|lookup --broker URL --account NAME ..."));
        return 2;
    }

    RendezvousSettings settings;
    settings.brokerUrl = parser.value(broker);
    settings.caFile = parser.value(caFile);
    settings.username = parser.value(user);
    // Read before anything connects, so a bad password file is reported as such and not as a
    // broker's refusal.
    if (parser.isSet(passwordFile)) {
        QString error;
        const auto password = SecretFile::read(parser.value(passwordFile), &error);
        if (!password) {
            say(QStringLiteral("password file: ") + error);
            return 2;
        }
        settings.password = *password;
    }

    if (command == QLatin1String("lookup")) {
        const auto result = RendezvousLookup::lookup(settings, parser.value(account),
            std::chrono::milliseconds(parser.value(timeout).toInt()));
        using Outcome = RendezvousLookupResult::Outcome;
        if (result.outcome == Outcome::Found) {
            say(QStringLiteral("found ") + QString::fromUtf8(result.record.toJson()));
            return 0;
        }
        say(QStringLiteral("%1: %2").arg(
            QLatin1String(outcomeName(result.outcome)), result.reason));
        // Malformed, Unreachable, Refused and TimedOut all share 5; only the printed name and
        // reason tell them apart.
        return result.outcome == Outcome::NoRecord ? 3 : result.outcome == Outcome::Expired ? 4 : 5;
    }

    // Checked only now because lookup needs no port. toUShort() fails above 65535, so 70000 leaves
    // portOk false, while 0 parses well and has to be turned away separately.
    bool portOk = false;
    const quint16 tunnelPort = parser.value(port).toUShort(&portOk);
    if (!portOk || tunnelPort == 0) {
        say(QStringLiteral("publish needs --port"));
        return 2;
    }
    // Stays empty without --relayed, and the record is then published with direct candidates only.
    std::optional<RendezvousEndpoint> relayedEndpoint;
    if (parser.isSet(relayed)) {
        relayedEndpoint = RendezvousEndpoint::parse(parser.value(relayed));
        if (!relayedEndpoint) {
            say(QStringLiteral("--relayed is not a numeric address and port"));
            return 2;
        }
    }

    // Installed before publishing: a signal's default action would end the process at once and
    // skip the withdrawal.
    TerminationNotifier termination(
        TerminationNotifier::Interrupt | TerminationNotifier::Terminate);
    QString error;
    if (!termination.install(&error)) {
        say(error);
        return 1;
    }
    RendezvousPublisher publisher(settings);
    const QString name = parser.value(account);
    QObject::connect(&publisher, &RendezvousPublisher::published, &app,
        [](const QString &) { say(QStringLiteral("published")); });
    // A problem is only printed and does not end the probe; the publisher names the delay before
    // its next try, and "published" can still follow.
    QObject::connect(&publisher, &RendezvousPublisher::problem, &app,
        [](const QString &reason, std::chrono::milliseconds retryIn) {
            say(QStringLiteral("problem: %1 (again in %2 ms)").arg(reason).arg(retryIn.count()));
        });
    // The exit hangs on this signal and not on the termination request, so the event loop keeps
    // running while the withdrawal is under way. exit(0) makes app.exec() below return 0.
    QObject::connect(&publisher, &RendezvousPublisher::withdrawn, &app, [](const QString &) {
        say(QStringLiteral("withdrawn"));
        QCoreApplication::exit(0);
    });
    QObject::connect(&termination, &TerminationNotifier::terminationRequested, &app,
        [&publisher, name](const QString &) { publisher.withdraw(name); });
    // Hands over a function instead of a finished record, so the direct candidates are gathered
    // when the publisher calls it. Its captures are copies and do not depend on main's variables.
    publisher.publish(name, [relayedEndpoint, tunnelPort] {
        RendezvousRecord record;
        record.relayed = relayedEndpoint;
        record.direct = DirectCandidates::forPort(tunnelPort);
        return record;
    });
    return app.exec();
}
