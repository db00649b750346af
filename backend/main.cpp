// VantorelleBackend.exe: the control service on 127.0.0.1:60703 and the host service behind it.
// No arguments. VANTORELLE_BACKEND_PORT overrides the port (for tests).
#include "account_store.h"
#include "common/console.h"
#include "common/termination.h"
#include "control_server.h"
#include "control_token.h"
#include "descriptor_limit.h"
#include "host_service.h"
#include "host_tunnel.h"
#include "relay.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <optional>
#include <utility>

namespace {

constexpr int kExitListenFailed = 1;
constexpr int kExitBadEnvironment = 2;

} // namespace

int main(int argc, char *argv[])
{
    preferQtEventLoop();
    // A thousand tunnels need more descriptors than the usual soft limit.
    DescriptorLimit::raiseToHard();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("VantorelleBackend"));

    quint16 port = ControlServer::kDefaultPort;
    if (qEnvironmentVariableIsSet("VANTORELLE_BACKEND_PORT")) {
        bool ok = false;
        const uint value = qEnvironmentVariable("VANTORELLE_BACKEND_PORT").toUInt(&ok);
        if (!ok || value == 0 || value > 65535) {
            Console::errorLine(
                QStringLiteral("VANTORELLE_BACKEND_PORT must be a port number from 1 to 65535"));
            return kExitBadEnvironment;
        }
        port = quint16(value);
    }

    TerminationNotifier::surviveClosedConsole();
    TerminationNotifier termination(TerminationNotifier::Interrupt | TerminationNotifier::Terminate
        | TerminationNotifier::ConsoleEvents | TerminationNotifier::StopEvent);
    QString error;
    if (!termination.install(&error)) {
        Console::errorLine(error);
        return kExitBadEnvironment;
    }

    // Before anything else can read the environment, so that no child of ours inherits it.
    std::optional<ControlToken> token = ControlToken::fromEnvironment(&error);
    if (!token) {
        Console::errorLine(error);
        return kExitBadEnvironment;
    }

    HostService host;
    const QString dataDir = QFileInfo(AccountStore::defaultPath()).absolutePath();
    HostTunnel tunnel(&host, dataDir + QStringLiteral("/tunnel.ini"));
    ControlServer server(
        &host, AccountStore(AccountStore::defaultPath()), token->secret(), token->identity());
    if (!server.listen(port, &error)) {
        Console::errorLine(error);
        return kExitListenFailed;
    }
    Console::line(QStringLiteral("started: listening on 127.0.0.1:%1").arg(port));
    // Once the port is ours: a backend that could not listen must not replace the token of the
    // one that does. The app has the secret already; scripts read it from here.
    const QString tokenPath = ControlToken::defaultPath();
    if (token->write(tokenPath, &error))
        Console::line(QStringLiteral("control token in ") + QDir::toNativeSeparators(tokenPath));
    else
        Console::errorLine(error);

    bool exiting = false;
    QObject::connect(&termination, &TerminationNotifier::terminationRequested, &app,
        [&server, &tunnel, &exiting](const QString &name) {
            Console::line(name + QStringLiteral(" received: exiting"));
            // A second request does not wait again.
            if (std::exchange(exiting, true)) {
                QCoreApplication::exit(0);
                return;
            }
            server.shutdown(name);
            // The record's withdrawal, the allocation's release and the mapping's removal get a
            // moment to go out; the broker clears a record left behind itself (the will).
            tunnel.waitForGoodbyes(HostTunnel::kGoodbyeWait, [](const QStringList &left) {
                if (!left.isEmpty())
                    Console::line(QStringLiteral("not given back in time: ") + left.join(u", "));
                QCoreApplication::exit(0);
            });
        });
    return app.exec();
}
