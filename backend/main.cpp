// VantorelleBackend.exe: the control service on 127.0.0.1:60703 and the host service behind it.
// No arguments. VANTORELLE_BACKEND_PORT overrides the port (for tests).
#include "account_store.h"
#include "console.h"
#include "control_server.h"
#include "descriptor_limit.h"
#include "host_service.h"
#include "host_tunnel.h"
#include "relay.h"
#include "termination.h"

#include <QCoreApplication>
#include <QFileInfo>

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
            errorLine(
                QStringLiteral("VANTORELLE_BACKEND_PORT must be a port number from 1 to 65535"));
            return kExitBadEnvironment;
        }
        port = quint16(value);
    }

    TerminationNotifier termination;
    QString error;
    if (!termination.install(&error)) {
        errorLine(error);
        return kExitBadEnvironment;
    }

    HostService host;
    const QString dataDir = QFileInfo(AccountStore::defaultPath()).absolutePath();
    HostTunnel tunnel(&host, dataDir + QStringLiteral("/tunnel.ini"));
    ControlServer server(&host, AccountStore(AccountStore::defaultPath()));
    if (!server.listen(port, &error)) {
        errorLine(error);
        return kExitListenFailed;
    }
    consoleLine(QStringLiteral("started: listening on 127.0.0.1:%1").arg(port));

    QObject::connect(&termination, &TerminationNotifier::terminationRequested, &app,
        [&server](const QString &name) {
            consoleLine(name + QStringLiteral(" received: exiting"));
            server.shutdown(name);
            QCoreApplication::exit(0);
        });
    return app.exec();
}
