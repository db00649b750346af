#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

// The host service's state: whether it runs, the account it runs as, the pairing code clients
// must present, and the table of clients with their open connections, in the order in which the
// clients first connected. The tunnel reports connections through connectionOpened/Closed and
// closes them when stopping() is emitted. The pairing code stays in memory only.
class HostService : public QObject
{
    Q_OBJECT

public:
    using ClientTable = std::vector<std::pair<QString, int>>;

    explicit HostService(QObject *parent = nullptr);

    [[nodiscard]] bool isRunning() const { return m_running; }
    [[nodiscard]] const QString &account() const { return m_account; }
    [[nodiscard]] const ClientTable &clients() const { return m_clients; }
    // The number of client connections open now, 0 when stopped.
    [[nodiscard]] int openConnections() const;

    // Opens what the running service needs (the tunnel) for this account and code; false with
    // a reason.
    using Opener = std::function<bool(const QString &account, const QString &code, QString *error)>;
    void setOpener(Opener opener) { m_opener = std::move(opener); }
    // Told of a new pairing code while running; what was opened with the old one must close.
    using CodeReplacer = std::function<void(const QString &account, const QString &code)>;
    void setCodeReplacer(CodeReplacer replacer) { m_replacer = std::move(replacer); }

    // Whether clients reach the host through its relay, for the status reply; none while no
    // relay is configured.
    struct RelayStatus
    {
        bool reachable = false;
        QString relayedAddress;
        QString problem;
    };
    using RelayReporter = std::function<std::optional<RelayStatus>()>;
    void setRelayReporter(RelayReporter reporter) { m_relayReporter = std::move(reporter); }
    [[nodiscard]] std::optional<RelayStatus> relayStatus() const
    {
        return m_relayReporter ? m_relayReporter() : std::nullopt;
    }

    // Whether the host's record is on its rendezvous broker; none while none is configured.
    struct RendezvousStatus
    {
        bool published = false;
        QString problem;
    };
    using RendezvousReporter = std::function<std::optional<RendezvousStatus>()>;
    void setRendezvousReporter(RendezvousReporter reporter)
    {
        m_rendezvousReporter = std::move(reporter);
    }
    [[nodiscard]] std::optional<RendezvousStatus> rendezvousStatus() const
    {
        return m_rendezvousReporter ? m_rendezvousReporter() : std::nullopt;
    }

    // Starts as account with pairingCode; while running as that account, replaces the code
    // (the replacer hears of it when it differs).
    // Starting as another account while running is the caller's refusal to make. False with
    // a reason when the opener fails; the service then stays stopped.
    bool start(const QString &account, const QString &pairingCode, QString *error = nullptr);
    // Closes every client connection and forgets the account and the code. False when stopped.
    bool stop();

    // Compares in time independent of where the texts differ.
    [[nodiscard]] bool pairingCodeMatches(const QString &candidate) const;

    // A client connection has opened; false (and nothing recorded) while stopped.
    bool connectionOpened(const QString &clientId);
    // A client connection has closed; a client with none left leaves the table.
    void connectionClosed(const QString &clientId);

signals:
    // Emitted before the state is cleared: every client connection must be closed now.
    void stopping();

private:
    Opener m_opener;
    CodeReplacer m_replacer;
    RelayReporter m_relayReporter;
    RendezvousReporter m_rendezvousReporter;
    bool m_running = false;
    QString m_account;
    QByteArray m_pairingCode;
    ClientTable m_clients;
};
