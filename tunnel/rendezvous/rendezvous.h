#pragma once

#include "rendezvous/mqtt_client.h"
#include "rendezvous/rendezvous_record.h"

#include <QHash>
#include <QObject>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>

// Finding a host by its account: the host keeps a retained message on an MQTT broker under a
// topic made from the account, and a client reads it. The tunnel's handshake proves the host
// end to end, so a forged record can at most keep a client from finding it.

struct RendezvousSettings
{
    QString brokerUrl; // mqtt://host:1883 or mqtts://host:8883 (certificate verified)
    QString caFile; // mqtts: a PEM file of CAs trusted besides the system's
    QString username; // empty: anonymous
    QByteArray password; // read by the caller from a file only the user can read; never logged
    std::chrono::seconds recordLifetime {15 * 60};
    std::chrono::seconds refreshInterval {5 * 60};
    // Pings on an idle connection: they keep NAT mappings on the way open, and a broker that
    // stops answering is noticed within twice this.
    std::chrono::seconds keepAlive {60};
    // Publisher: the client id of every connection it makes; empty: a random one, kept across
    // its reconnections. A broker ends an older connection with the same id (and publishes that
    // one's will) when a newer one connects, before it takes anything the newer one sends.
    QString clientId;
    // Publisher: the broker itself removes this account's record when the connection ends
    // without a DISCONNECT (a crash, a kill, a lost network noticed after 1.5 keep-alives):
    // an empty retained will on its topic. Empty: no will.
    QString willAccount;
};

namespace Rendezvous {
inline constexpr char kTopicPrefix[] = "vantorelle/v1/host/";
// The account's topic: the prefix and the hex SHA-256 of its UTF-8, so that no name reaches
// another topic (or a wildcard) and none appears on the broker in the clear.
[[nodiscard]] QString topicFor(const QString &account);
// The same for every run of a host of `account` on this machine, so that a newer connection ends
// an older one still open on the broker; it tells nothing of the machine or the account.
[[nodiscard]] QString hostClientId(const QString &account);
} // namespace Rendezvous

// Keeps the records of the accounts it is given on the broker: each is published retained with
// an expiry of now + recordLifetime, again every refreshInterval, and again on every new
// connection. A connection that fails is tried again after a back-off of 1 s, doubling up to
// 60 s. Nothing here blocks.
class RendezvousPublisher : public QObject
{
    Q_OBJECT

public:
    explicit RendezvousPublisher(RendezvousSettings settings, QObject *parent = nullptr);
    ~RendezvousPublisher() override;

    // From now on the broker is kept holding `record` (its expiry is set here) for `account`.
    void publish(const QString &account, const RendezvousRecord &record);
    // The same with a record made anew by `source` for every publish, so that addresses that
    // change (a new allocation, DHCP) are current at the next refresh at the latest.
    void publish(const QString &account, std::function<RendezvousRecord()> source);
    // Replaces the account's record with nothing (an empty retained message) and stops
    // keeping it.
    void withdraw(const QString &account);

    static constexpr std::chrono::milliseconds kFirstBackOff {1000};
    static constexpr std::chrono::milliseconds kLastBackOff {60000};

signals:
    // The broker has acknowledged the account's current record.
    void published(const QString &account);
    // The broker has acknowledged that the account has none.
    void withdrawn(const QString &account);
    // The broker could not be used (why, for a log); a new try follows after `retryIn`.
    void problem(const QString &reason, std::chrono::milliseconds retryIn);

private:
    struct Entry
    {
        std::function<RendezvousRecord()> source;
        quint16 pendingId = 0;
    };
    void ensureConnected();
    void onConnected();
    void onFailed(MqttClient::Failure failure, const QString &reason);
    void onAcknowledged(quint16 id);
    void send(const QString &account);
    void sendWithdrawal(const QString &account);
    void refresh();

    RendezvousSettings m_settings;
    QString m_clientId;
    std::unique_ptr<MqttClient> m_client;
    QHash<QString, Entry> m_records;
    QHash<QString, quint16> m_withdrawals; // account -> id of its empty message, 0 while unsent
    QTimer m_refreshTimer;
    QTimer m_retryTimer;
    std::chrono::milliseconds m_backOff = kFirstBackOff;
};

struct RendezvousLookupResult
{
    enum class Outcome {
        Found,
        NoRecord, // nothing is published for the account
        Expired, // the record's expiry has passed: the host is likely gone
        Malformed, // the record (or the broker) broke the rules
        Unreachable, // no connection, or the broker's certificate did not verify
        Refused, // the broker refused the user name or password, or the read
        TimedOut,
    };
    Outcome outcome = Outcome::TimedOut;
    RendezvousRecord record; // Found, and what an Expired one said
    QString reason; // for a person
};

// One look at the broker for an account's record, on a connection of its own.
class RendezvousLookup : public QObject
{
    Q_OBJECT

public:
    explicit RendezvousLookup(RendezvousSettings settings, QObject *parent = nullptr);
    ~RendezvousLookup() override;

    // finished() follows once, within `timeout`.
    void start(const QString &account, std::chrono::milliseconds timeout);

    // The same, waiting in a local event loop: for a command-line client.
    static RendezvousLookupResult lookup(const RendezvousSettings &settings, const QString &account,
        std::chrono::milliseconds timeout);

signals:
    void finished(const RendezvousLookupResult &result);

private:
    void finish(RendezvousLookupResult::Outcome outcome, const QString &reason,
        RendezvousRecord record = {});
    void onMessage(const Mqtt::Publish &message);

    RendezvousSettings m_settings;
    std::unique_ptr<MqttClient> m_client;
    QString m_account;
    QString m_topic;
    QTimer m_timeout;
    bool m_done = false;
};
