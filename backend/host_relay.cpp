/*
 * Keeps the host reachable through a TURN relay. readSettings() checks the [relay] section of the
 * ini file; a HostRelay built from the result then requests an allocation, passes peers that
 * connect through it to the TunnelServer, and publishes its RelayState through stateChanged. A
 * lost allocation leads through failed() and the retry timer back to attempt(), with growing
 * pauses. stop() is final: m_stopped is not cleared again, and attempt(), failed() and late
 * answers check it.
 */
#include "host_relay.h"

#include "common/console.h"
#include "secret_file.h"
#include "tunnel_server.h"
#include "turn/relay_socket.h"
#include "turn/stun_binding.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>

// Three outcomes: true with present false when no relay is configured, true with present true when
// the settings are usable, and false with error set when a relay is named but its settings are
// wrong.
bool HostRelay::readSettings(
    const QString &iniPath, RelaySettings *settings, bool *present, QString *error)
{
    *present = false;
    // A missing file, like a missing url below, is not an error: the relay is optional.
    if (!QFileInfo::exists(iniPath))
        return true;
    QSettings ini(iniPath, QSettings::IniFormat);
    const QString url = ini.value(QStringLiteral("relay/url")).toString();
    if (url.isEmpty())
        return true;
    *present = true;
    QString why;
    const auto parsed = RelayUrl::parse(url, &why);
    if (!parsed) {
        *error = QStringLiteral("%1: [relay] url: %2").arg(iniPath, why);
        return false;
    }
    settings->url = *parsed;
    // Files named relative to tunnel.ini are beside it.
    const QDir folder = QFileInfo(iniPath).absoluteDir();
    const auto path = [&](const char *key) {
        const QString value = ini.value(QStringLiteral("relay/") + QLatin1String(key)).toString();
        // An unset key stays empty, because resolving an empty name would yield the folder itself.
        // An absolute path is kept, and a relative "relay.pw" becomes that file beside the ini.
        return value.isEmpty() ? QString() : QDir::cleanPath(folder.absoluteFilePath(value));
    };
    settings->user = ini.value(QStringLiteral("relay/user")).toString();
    settings->passwordFile = path("password-file");
    settings->authSecretFile = path("auth-secret-file");
    const bool longTerm = !settings->user.isEmpty() && !settings->passwordFile.isEmpty();
    const bool shared = !settings->authSecretFile.isEmpty();
    // Equal means both or neither, and each is refused. A user without a password-file does not
    // count as a full login, so with no auth-secret-file it ends here too.
    if (longTerm == shared) {
        *error = QStringLiteral("%1: [relay] needs either user and password-file, or "
                                "auth-secret-file")
                     .arg(iniPath);
        return false;
    }
    // QSettings reads "a, b" as a list.
    const QVariant permit = ini.value(QStringLiteral("relay/permit"));
    const QStringList permitted = permit.typeId() == QMetaType::QStringList
        ? permit.toStringList()
        : QStringList {permit.toString()};
    for (const QString &text : permitted) {
        // A missing permit key arrives here as one empty string and is skipped, as is the blank
        // left by a trailing comma.
        if (text.trimmed().isEmpty())
            continue;
        const QHostAddress address(text.trimmed());
        if (address.isNull()) {
            *error = QStringLiteral("%1: [relay] permit takes addresses such as 192.0.2.7, not %2")
                         .arg(iniPath, printable(text));
            return false;
        }
        settings->permit.append(address);
    }
    settings->url.caFile = path("ca-file");
    if (!settings->url.caFile.isEmpty()) {
        // The CA file serves to verify the relay's certificate, so without TLS it would have no
        // effect; that is reported instead of ignored.
        if (!settings->url.tls) {
            *error = QStringLiteral("%1: [relay] ca-file is for turns: (TLS to the relay)")
                         .arg(iniPath);
            return false;
        }
        // Checked while the settings are read, so a bad file shows up before the first connection
        // attempt.
        if (!RelaySocket::checkCaFile(settings->url.caFile, error))
            return false;
    }
    return true;
}

HostRelay::HostRelay(RelaySettings settings, QString account, TunnelServer *server, QObject *parent)
    : QObject(parent)
    , m_settings(std::move(settings))
    , m_account(std::move(account))
    , m_server(server)
{
    // Stays true for the life of this object: one is made only from settings that name a relay.
    m_state.configured = true;
    m_retry.setSingleShot(true);
    connect(&m_retry, &QTimer::timeout, this, &HostRelay::attempt);
}

HostRelay::~HostRelay()
{
    stop();
}

void HostRelay::start()
{
    attempt();
}

void HostRelay::attempt()
{
    if (m_stopped)
        return;
    if (m_allocation)
        m_allocation->deleteLater();
    // Cleared before the credentials are read, so that the early returns below leave no old
    // allocation for stop() to release.
    m_allocation = nullptr;
    // Read on every attempt: a corrected file is taken without restarting the host.
    QString error;
    TurnCredentials credentials;
    if (!m_settings.authSecretFile.isEmpty()) {
        const auto secret = SecretFile::read(m_settings.authSecretFile, &error);
        if (!secret)
            return failed(error, false);
        credentials = TurnCredentials::forSharedSecret(*secret, m_account);
    } else {
        const auto password = SecretFile::read(m_settings.passwordFile, &error);
        if (!password)
            return failed(error, false);
        credentials = {m_settings.user, QString::fromUtf8(*password)};
    }
    m_allocation = new TurnAllocation(m_settings.url, credentials, this);
    connect(m_allocation, &TurnAllocation::log, this, [](const QString &l) { Console::line(l); });
    connect(m_allocation, &TurnAllocation::allocated, this, [this](const Stun::Endpoint &relayed) {
        // A success resets both the pause and the remembered message, so a later loss is retried
        // quickly and reported even if its reason is the same as before.
        m_retryMs = kFirstRetryMs;
        m_lastSaid.clear();
        // Clients with allocations of their own on the same relay come from the relay's own
        // address; plain TCP peers from the addresses permitted.
        m_allocation->permit(QList<QHostAddress> {relayed.address} + m_settings.permit);
        Console::line(QStringLiteral("relay: reachable through %1 at %2")
                          .arg(m_settings.url.toString(), relayed.toString()));
        // The public address known so far is carried over until the binding request below answers.
        setState({true, true, relayed.toString(), QString(), m_publicAddress});
        // Asked at every allocation: a new one may come after the home's address changed.
        auto *binding = new StunBinding(
            m_settings.url,
            [this](const std::optional<Stun::Endpoint> &mapped, const QString &) {
                // No answer keeps the old address, and an unchanged one emits no signal. The
                // answer may also arrive after stop(), when the state must no longer change.
                if (!mapped || m_stopped || mapped->address == m_publicAddress)
                    return;
                m_publicAddress = mapped->address;
                m_state.publicAddress = m_publicAddress;
                emit stateChanged();
            },
            this);
        // The binding is deleted after twice the connect timeout, whether or not it has answered.
        // As the timer's context object it also cancels the call if it is destroyed earlier.
        QTimer::singleShot(2 * TurnAllocation::kConnectTimeoutMs, binding, &QObject::deleteLater);
    });
    connect(m_allocation, &TurnAllocation::lost, this,
        [this](const QString &why) { failed(why, true); });
    connect(m_allocation, &TurnAllocation::peerConnected, this,
        [this](QTcpSocket *socket, const Stun::Endpoint &peer) {
            // Without a tunnel server nobody would take over the socket, so it is closed and
            // deleted here.
            if (!m_server) {
                socket->abort();
                socket->deleteLater();
                return;
            }
            m_server->acceptConnection(socket, peer.address,
                QStringLiteral("%1 (through the relay)").arg(peer.toString()));
        });
    // Started only after every signal is connected, so that not even an immediate result is
    // missed.
    m_allocation->start();
}

// Reports why the relay cannot be used and, if retry is set, plans the next attempt. Credential
// files that cannot be read come with retry false, so no timer is started for them.
void HostRelay::failed(const QString &why, bool retry)
{
    if (m_stopped)
        return;
    const QString line
        = QStringLiteral("relay: %1 is not usable: %2").arg(m_settings.url.toString(), why);
    // Said once while the reason stays the same, not at every try.
    if (line != m_lastSaid) {
        Console::line(retry ? line + QStringLiteral("; trying again") : line);
        m_lastSaid = line;
    }
    // Set on every failure, even when the console line was held back, so that the state carries
    // the current reason.
    setState({true, false, QString(), why, m_publicAddress});
    if (!retry)
        return;
    m_retry.start(m_retryMs);
    // The pause doubles after it has been used: the first retry waits kFirstRetryMs, the second
    // twice that, the third four times, up to kMaxRetryMs.
    m_retryMs = std::min(m_retryMs * 2, kMaxRetryMs);
}

// True means that the allocation is still being given back and released will follow; false means
// that there is nothing to wait for. Later calls, the destructor's included, return false and
// change nothing.
bool HostRelay::stop()
{
    if (std::exchange(m_stopped, true))
        return false;
    m_retry.stop();
    const bool releasing = m_allocation && m_allocation->release();
    if (releasing)
        connect(m_allocation, &TurnAllocation::released, this, &HostRelay::released);
    // The published public address is emptied too, so that listeners no longer offer it for a
    // stopped host.
    setState({true, false, QString(), QStringLiteral("the host is stopped"), QHostAddress()});
    return releasing;
}

void HostRelay::setState(RelayState state)
{
    m_state = std::move(state);
    emit stateChanged();
}
