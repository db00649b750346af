#include "host_tunnel.h"

#include "common/console.h"
#include "host_service.h"

#include <QFileInfo>
#include <QSettings>

HostTunnel::HostTunnel(HostService *host, QString iniPath, QObject *parent)
    : QObject(parent)
    , m_host(host)
    , m_iniPath(std::move(iniPath))
{
    m_host->setOpener([this](QString *error) { return open(error); });
    connect(m_host, &HostService::stopping, this, [this] {
        if (m_server)
            m_server->stop();
    });
}

bool HostTunnel::readSettings(
    const QString &iniPath, TunnelServer::Settings *settings, QString *error)
{
    if (!QFileInfo::exists(iniPath))
        return true;
    QSettings ini(iniPath, QSettings::IniFormat);
    if (ini.status() != QSettings::NoError) {
        *error = QStringLiteral("%1 cannot be read").arg(iniPath);
        return false;
    }
    const QString listen
        = ini.value(QStringLiteral("tunnel/listen"), QStringLiteral("127.0.0.1:60704")).toString();
    const QString target
        = ini.value(QStringLiteral("tunnel/target"), QStringLiteral("127.0.0.1:5432")).toString();
    QString listenHost;
    if (!Handshake::splitAddress(listen, &listenHost, &settings->listenPort)
        || !Handshake::splitAddress(target, &settings->targetHost, &settings->targetPort)) {
        *error = QStringLiteral("%1: listen and target must be address:port").arg(iniPath);
        return false;
    }
    settings->listenAddress = listenHost == QLatin1String("localhost")
        ? QHostAddress(QHostAddress::LocalHost)
        : QHostAddress(listenHost);
    if (settings->listenAddress.isNull()) {
        *error
            = QStringLiteral("%1: listen needs a numeric address such as 127.0.0.1").arg(iniPath);
        return false;
    }
    return true;
}

bool HostTunnel::open(QString *error)
{
    // Read on every start, so a changed file takes effect without restarting the backend.
    TunnelServer::Settings settings;
    if (!readSettings(m_iniPath, &settings, error))
        return false;
    auto server = std::make_unique<TunnelServer>(settings, [this](const Handshake::Hello &hello) {
        // The account is no secret; the pairing code is compared in constant time.
        if (hello.peerID == m_host->account() && m_host->pairingCodeMatches(hello.authorization))
            return Handshake::Reply {Handshake::kSuccess, QStringLiteral("Connected.")};
        return Handshake::Reply {
            Handshake::kUnauthorized, QStringLiteral("Wrong account or pairing code.")};
    });
    if (!server->start(error))
        return false;
    connect(
        server.get(), &TunnelServer::log, this, [](const QString &line) { Console::line(line); });
    connect(server.get(), &TunnelServer::tunnelOpened, m_host, &HostService::connectionOpened);
    connect(server.get(), &TunnelServer::tunnelClosed, m_host, &HostService::connectionClosed);
    Console::line(QStringLiteral("tunnel: listening on %1:%2, forwarding to %3:%4")
                      .arg(settings.listenAddress.toString())
                      .arg(server->port())
                      .arg(settings.targetHost)
                      .arg(settings.targetPort));
    m_server = std::move(server);
    return true;
}
