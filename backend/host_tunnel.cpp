#include "host_tunnel.h"

#include "common/console.h"
#include "host_relay.h"
#include "host_service.h"
#include "rendezvous/direct_candidates.h"

#include <QFileInfo>
#include <QSettings>
#include <QTimer>
#include <algorithm>

HostTunnel::HostTunnel(HostService *host, QString iniPath, QObject *parent)
    : QObject(parent)
    , m_host(host)
    , m_iniPath(std::move(iniPath))
{
    m_host->setOpener([this](const QString &account, const QString &code, QString *error) {
        return open(account, code, error);
    });
    m_host->setCodeReplacer([this](const QString &account, const QString &code) {
        if (!m_server)
            return;
        // Tunnels opened with the old code close; the new one is needed from here.
        const int closing = m_server->openTunnels();
        m_server->setCredentials(account, code);
        Console::line(QStringLiteral("tunnel: pairing code replaced; closed %1 tunnel(s) opened "
                                     "with the old one")
                          .arg(closing));
    });
    m_host->setRelayReporter([this]() -> std::optional<HostService::RelayStatus> {
        if (!m_relayState.configured)
            return std::nullopt;
        return HostService::RelayStatus {
            m_relayState.allocated, m_relayState.relayedAddress, m_relayState.problem};
    });
    m_host->setRendezvousReporter([this]() -> std::optional<HostService::RendezvousStatus> {
        if (!m_rendezvousState.configured)
            return std::nullopt;
        return HostService::RendezvousStatus {
            m_rendezvousState.published, m_rendezvousState.problem};
    });
    // What a stop gives back goes out without holding the stop's answer; goodbyeSaid() follows
    // each.
    connect(m_host, &HostService::stopping, this, [this] {
        m_goodbyeDeadline = QDeadlineTimer(kGoodbyeWait);
        if (m_rendezvous) {
            disconnect(m_rendezvous.get(), nullptr, this, nullptr);
            m_withdrawing = m_rendezvous.get();
            connect(m_withdrawing, &QObject::destroyed, this, &HostTunnel::goodbyeSaid);
            m_rendezvous.release()->withdrawAndDelete();
        }
        m_rendezvousState = {};
        // The router takes the mapping back on the mapping's own thread: a stop request is
        // answered at once whatever the router does.
        if (m_portMapping) {
            disconnect(m_portMapping.get(), nullptr, this, nullptr);
            m_unmapping.removeAll(nullptr);
            const QPointer<QThread> thread = m_portMapping->stopLater();
            if (thread) {
                connect(thread, &QObject::destroyed, this, &HostTunnel::goodbyeSaid);
                m_unmapping << thread;
            }
            m_portMapping.reset();
        }
        if (m_relay) {
            const bool releasing = m_relay->stop();
            disconnect(m_relay.get(), nullptr, this, nullptr);
            if (releasing) {
                // It goes once the relay has answered; the answer waits at most a request's
                // timeout.
                HostRelay *relay = m_relay.release();
                relay->setParent(this);
                connect(relay, &HostRelay::released, relay, &QObject::deleteLater);
                connect(relay, &QObject::destroyed, this, &HostTunnel::goodbyeSaid);
                m_releasing.removeAll(nullptr);
                m_releasing << relay;
            }
        }
        m_relay.reset();
        if (m_server)
            m_server->stop();
    });
}

HostTunnel::~HostTunnel()
{
    if (m_portMapping) {
        m_unmapping << m_portMapping->stopLater();
        m_goodbyeDeadline = QDeadlineTimer(kGoodbyeWait);
    }
    for (const QPointer<QThread> &thread : std::as_const(m_unmapping)) {
        if (thread)
            thread->wait(m_goodbyeDeadline);
    }
}

QStringList HostTunnel::goodbyesPending() const
{
    const auto any = [](const auto &list) {
        return std::any_of(list.begin(), list.end(), [](const auto &p) { return !p.isNull(); });
    };
    QStringList pending;
    if (m_withdrawing)
        pending << QStringLiteral("the rendezvous record");
    if (any(m_releasing))
        pending << QStringLiteral("the relay allocation");
    if (any(m_unmapping))
        pending << QStringLiteral("the port mapping");
    return pending;
}

void HostTunnel::waitForGoodbyes(
    std::chrono::milliseconds bound, std::function<void(const QStringList &left)> done)
{
    auto *waiter = new QObject(this);
    const auto fired = std::make_shared<bool>(false);
    const auto finish = [this, waiter, fired, done = std::move(done)](bool timedOut) {
        const QStringList left = goodbyesPending();
        if (*fired || (!left.isEmpty() && !timedOut))
            return;
        *fired = true;
        waiter->deleteLater();
        done(left);
    };
    // Said goodbyes go (deleteLater) after their signal: looked at once they have.
    connect(
        this, &HostTunnel::goodbyeSaid, waiter, [finish] { finish(false); }, Qt::QueuedConnection);
    QTimer::singleShot(bound, waiter, [finish] { finish(true); });
    QMetaObject::invokeMethod(
        waiter, [finish] { finish(false); }, Qt::QueuedConnection);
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
        = ini.value(QStringLiteral("tunnel/listen"), QStringLiteral("*:60704")).toString();
    const QString target
        = ini.value(QStringLiteral("tunnel/target"), QStringLiteral("127.0.0.1:5432")).toString();
    QString listenHost;
    if (!Handshake::splitAddress(listen, &listenHost, &settings->listenPort)
        || !Handshake::splitAddress(target, &settings->targetHost, &settings->targetPort)) {
        *error = QStringLiteral("%1: listen and target must be address:port").arg(iniPath);
        return false;
    }
    if (listenHost == QLatin1String("*"))
        settings->listenAddress = QHostAddress::Any; // every interface, IPv4 and IPv6
    else if (listenHost == QLatin1String("localhost"))
        settings->listenAddress = QHostAddress::LocalHost;
    else
        settings->listenAddress = QHostAddress(listenHost);
    if (settings->listenAddress.isNull()) {
        *error = QStringLiteral("%1: listen needs *, localhost or a numeric address such as "
                                "192.0.2.10 or [2001:db8::10]")
                     .arg(iniPath);
        return false;
    }
    return true;
}

bool HostTunnel::open(const QString &account, const QString &code, QString *error)
{
    // Read on every start, so a changed file takes effect without restarting the backend.
    TunnelServer::Settings settings;
    if (!readSettings(m_iniPath, &settings, error))
        return false;
    auto server = std::make_unique<TunnelServer>(settings);
    server->setCredentials(account, code);
    if (!server->start(error))
        return false;
    connect(
        server.get(), &TunnelServer::log, this, [](const QString &line) { Console::line(line); });
    connect(server.get(), &TunnelServer::tunnelOpened, m_host, &HostService::connectionOpened);
    connect(server.get(), &TunnelServer::tunnelClosed, m_host, &HostService::connectionClosed);
    const QString where = settings.listenAddress == QHostAddress::Any
        ? QStringLiteral("every interface")
        : settings.listenAddress.toString();
    Console::line(QStringLiteral("tunnel: listening on %1:%2 (encrypted), forwarding to %3:%4")
                      .arg(where)
                      .arg(server->port())
                      .arg(settings.targetHost)
                      .arg(settings.targetPort));
    m_server = std::move(server);
    m_listenAddress = settings.listenAddress;
    // QVariant takes "no" for true: only an empty value, 0 and false are false to it.
    const QString mapPort = QSettings(m_iniPath, QSettings::IniFormat)
                                .value(QStringLiteral("tunnel/map-port"))
                                .toString()
                                .trimmed()
                                .toLower();
    m_mapPort = !QStringList {"no", "false", "off", "0"}.contains(mapPort);
    openPortMapping();
    openRelay(account);
    openRendezvous(account);
    return true;
}

void HostTunnel::openRelay(const QString &account)
{
    if (m_relay)
        m_relay->stop();
    m_relay.reset();
    // A relay that is misconfigured or unreachable costs the direct clients nothing.
    RelaySettings settings;
    bool present = false;
    QString error;
    if (!HostRelay::readSettings(m_iniPath, &settings, &present, &error)) {
        Console::line(QStringLiteral("relay: not used: %1").arg(error));
        m_relayState = {true, false, QString(), error, QHostAddress()};
        return;
    }
    m_relayState = {};
    if (!present)
        return;
    m_relay = std::make_unique<HostRelay>(settings, account, m_server.get());
    connect(m_relay.get(), &HostRelay::stateChanged, this, [this] {
        m_relayState = m_relay->state();
        // A new allocation (the relay rejoined) has a new relayed address.
        if (m_rendezvous)
            m_rendezvous->update();
    });
    m_relay->start();
}

void HostTunnel::openPortMapping()
{
    m_portMapping.reset();
    m_lastMappingSaid.clear();
    // A tunnel on loopback is for this machine only; map-port=no leaves the router alone.
    if (!m_mapPort || m_listenAddress.isLoopback())
        return;
    m_portMapping = std::make_unique<PortMapping>(m_server->port());
    connect(m_portMapping.get(), &PortMapping::stateChanged, this, [this] {
        const PortMapping::State state = m_portMapping->state();
        // The first state, before the router has been asked, says nothing.
        const QString line = state.mapped || !state.problem.isEmpty() ? state.summary() : QString();
        if (!line.isEmpty() && line != m_lastMappingSaid) {
            m_lastMappingSaid = line;
            Console::line(QStringLiteral("port mapping: ") + line);
        }
        // Outside clients come in at the mapped address from now on.
        if (m_rendezvous)
            m_rendezvous->update();
    });
    m_portMapping->start();
}

RendezvousRecord HostTunnel::currentRecord() const
{
    RendezvousRecord record;
    if (m_relayState.allocated)
        record.relayed = RendezvousEndpoint::parse(m_relayState.relayedAddress);
    if (!m_server)
        return record;
    // A tunnel on one address is reached there only; one on loopback not from elsewhere.
    if (m_listenAddress == QHostAddress::Any)
        record.direct = DirectCandidates::forPort(m_server->port());
    else if (!m_listenAddress.isLoopback())
        record.direct = {RendezvousEndpoint {m_listenAddress, m_server->port()}};
    // The router's mapping, when it made one, is where outside clients come in first.
    if (m_portMapping) {
        const PortMapping::State mapping = m_portMapping->state();
        if (mapping.mapped && !mapping.externalAddress.isNull()) {
            const RendezvousEndpoint mapped {mapping.externalAddress, mapping.externalPort};
            record.direct.removeAll(mapped);
            record.direct.prepend(mapped);
            while (record.direct.size() > RendezvousRecord::kMaxCandidates)
                record.direct.removeLast();
        }
    }
    // Behind a router that forwards the tunnel's port, outside clients come in there; where it
    // does not, that path fails and another wins.
    const QHostAddress &outside = m_relayState.publicAddress;
    if (!m_listenAddress.isLoopback() && !outside.isNull()
        && record.direct.size() < RendezvousRecord::kMaxCandidates) {
        const RendezvousEndpoint forwarded {outside, m_server->port()};
        if (!record.direct.contains(forwarded))
            record.direct.append(forwarded);
    }
    return record;
}

void HostTunnel::openRendezvous(const QString &account)
{
    m_rendezvous.reset();
    m_rendezvousState = {};
    RendezvousConfig config;
    bool present = false;
    QString error;
    if (!HostRendezvous::readSettings(m_iniPath, &config, &present, &error)) {
        Console::line(QStringLiteral("rendezvous: not used: %1").arg(error));
        m_rendezvousState = {true, false, error};
        return;
    }
    if (!present)
        return;
    m_rendezvous
        = std::make_unique<HostRendezvous>(config, account, [this] { return currentRecord(); });
    HostRendezvous *rendezvous = m_rendezvous.get();
    connect(rendezvous, &HostRendezvous::stateChanged, this,
        [this, rendezvous] { m_rendezvousState = rendezvous->state(); });
    m_rendezvousState = rendezvous->state();
    // The last run's withdrawal goes first, or it could empty the record this one publishes.
    if (m_withdrawing)
        connect(
            m_withdrawing, &QObject::destroyed, rendezvous, [rendezvous] { rendezvous->start(); });
    else
        rendezvous->start();
}
