/*
 * Keeps one record per account on an MQTT broker, through a RendezvousPublisher. start() builds
 * the publisher and calls update(), which asks m_source for the host's current addresses and then
 * publishes, withdraws or does nothing. m_holding says whether a record should be on the broker,
 * and the publisher's answers are judged by it. Outcomes reach the owner through setState() and
 * stateChanged(). withdrawAndDelete() comes last: from then on the object deletes itself, so the
 * owner must already have let go of it.
 */
#include "host_rendezvous.h"

#include "common/console.h"
#include "secret_file.h"
#include "turn/relay_socket.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>

bool HostRendezvous::readSettings(
    const QString &iniPath, RendezvousConfig *config, bool *present, QString *error)
{
    *present = false;
    // A missing file, like an empty url below, is no error: the result is true with `present`
    // still false. Once `present` is true, false means a section that is there but unusable.
    if (!QFileInfo::exists(iniPath))
        return true;
    QSettings ini(iniPath, QSettings::IniFormat);
    config->url = ini.value(QStringLiteral("rendezvous/url")).toString();
    if (config->url.isEmpty())
        return true;
    *present = true;
    QString why;
    const auto endpoint = MqttClient::parseUrl(config->url, &why);
    if (!endpoint) {
        *error = QStringLiteral("%1: [rendezvous] url: %2").arg(iniPath, why);
        return false;
    }
    // Files named relative to tunnel.ini are beside it.
    const QDir folder = QFileInfo(iniPath).absoluteDir();
    const auto path = [&](const char *key) {
        const QString value
            = ini.value(QStringLiteral("rendezvous/") + QLatin1String(key)).toString();
        // An empty value stays empty: made absolute it would become the folder itself, and the
        // isEmpty() checks below would take it for a file. With /etc/app/tunnel.ini, "pw.txt"
        // becomes /etc/app/pw.txt.
        return value.isEmpty() ? QString() : QDir::cleanPath(folder.absoluteFilePath(value));
    };
    config->user = ini.value(QStringLiteral("rendezvous/user")).toString();
    config->passwordFile = path("password-file");
    config->caFile = path("ca-file");
    // True when exactly one of the two is set; both empty means an anonymous login.
    if (config->user.isEmpty() != config->passwordFile.isEmpty()) {
        *error = QStringLiteral("%1: [rendezvous] user and password-file go together").arg(iniPath);
        return false;
    }
    if (!config->caFile.isEmpty()) {
        if (!endpoint->tls) {
            *error = QStringLiteral("%1: [rendezvous] ca-file is for mqtts: (TLS to the broker)")
                         .arg(iniPath);
            return false;
        }
        if (!RelaySocket::checkCaFile(config->caFile, error))
            return false;
    }
    return true;
}

HostRendezvous::HostRendezvous(RendezvousConfig config, QString account,
    std::function<RendezvousRecord()> source, QObject *parent)
    : QObject(parent)
    , m_config(std::move(config))
    , m_account(std::move(account))
    , m_source(std::move(source))
{
    m_state.configured = true;
    m_bound.setSingleShot(true);
    // withdrawn() may ask for the deletion as well; a second deleteLater() does no harm.
    connect(&m_bound, &QTimer::timeout, this, &QObject::deleteLater);
}

HostRendezvous::~HostRendezvous() = default;

// When the password cannot be read, m_publisher stays null, and later calls of update() return at
// once.
bool HostRendezvous::start()
{
    RendezvousSettings settings;
    settings.brokerUrl = m_config.url;
    settings.caFile = m_config.caFile;
    settings.username = m_config.user;
    // A newer run's connection ends this one's on the broker, and with it the will that would
    // clear the newer record; the will clears it after a crash.
    settings.clientId = Rendezvous::hostClientId(m_account);
    settings.willAccount = m_account;
    if (!m_config.passwordFile.isEmpty()) {
        QString error;
        const auto password = SecretFile::read(m_config.passwordFile, &error);
        if (!password) {
            Console::line(QStringLiteral("rendezvous: not used: %1").arg(error));
            setState(false, error);
            return false;
        }
        settings.password = *password;
    }
    m_publisher = std::make_unique<RendezvousPublisher>(settings);
    connect(m_publisher.get(), &RendezvousPublisher::published, this, [this] {
        // An answer to an earlier publish can arrive after the record was withdrawn; it must not
        // turn the state back to published.
        if (!m_holding)
            return;
        // Speaks on the first success and on the first after a problem, while repeated refreshes
        // stay silent. exchange() stands first so that the flag is set in either case.
        if (!std::exchange(m_state.published, true) || !m_lastSaid.isEmpty())
            Console::line(QStringLiteral("rendezvous: published on %1").arg(m_config.url));
        m_lastSaid.clear();
        setState(true, QString());
    });
    connect(m_publisher.get(), &RendezvousPublisher::problem, this,
        [this](const QString &reason, std::chrono::milliseconds retryIn) {
            // Said once while the reason stays the same, not at every try.
            const QString line
                = QStringLiteral("rendezvous: %1 is not usable: %2").arg(m_config.url, reason);
            if (line != m_lastSaid) {
                // Rounded up, so a wait of 1500 ms is shown as 2 s and a short one never as 0 s.
                Console::line(QStringLiteral("%1; trying again in %2 s")
                                  .arg(line)
                                  .arg(std::chrono::ceil<std::chrono::seconds>(retryIn).count()));
                m_lastSaid = line;
            }
            setState(false, reason);
        });
    // Comes after both connections, so that no answer to the first publish is missed.
    update();
    return true;
}

void HostRendezvous::update()
{
    if (!m_publisher)
        return;
    const RendezvousRecord now = m_source();
    // The publisher is told to withdraw only if a record was held, but the state is reported each
    // time.
    if (!now.relayed && now.direct.isEmpty()) {
        // An empty record is malformed to every reader: none at all says the same.
        if (std::exchange(m_holding, false))
            m_publisher->withdraw(m_account);
        const QString line = QStringLiteral("rendezvous: nothing to publish: the tunnel listens "
                                            "on loopback only, and the relay is not allocated");
        if (line != m_lastSaid)
            Console::line(line);
        m_lastSaid = line;
        setState(false, QStringLiteral("the host has no address to publish"));
        return;
    }
    // m_last outlives a withdrawal, so equal addresses alone are not enough: without m_holding, a
    // host that got its old address back would not be published again.
    if (m_holding && now.relayed == m_last.relayed && now.direct == m_last.direct)
        return;
    m_last = now;
    m_holding = true;
    // The publisher gets a function instead of a fixed record, so each call of it reads the
    // addresses afresh.
    m_publisher->publish(m_account, [this] {
        RendezvousRecord record = m_source();
        // Between two updates the addresses may be gone for a moment; the last ones stand.
        return record.relayed || !record.direct.isEmpty() ? record : m_last;
    });
}

void HostRendezvous::withdrawAndDelete()
{
    // Without a parent, the object is not deleted along with its former owner while the broker's
    // answer is pending.
    setParent(nullptr);
    if (!m_publisher || !m_holding) {
        deleteLater();
        return;
    }
    // Cleared before the withdrawal, so that a late published() is ignored.
    m_holding = false;
    connect(m_publisher.get(), &RendezvousPublisher::withdrawn, this, &QObject::deleteLater);
    m_publisher->withdraw(m_account);
    m_bound.start(kWithdrawBoundMs);
    setState(false, QStringLiteral("the host is stopped"));
}

void HostRendezvous::setState(bool published, const QString &problem)
{
    m_state.published = published;
    m_state.problem = problem;
    emit stateChanged();
}
