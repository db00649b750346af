/*
 * Keeps hosts' records on an MQTT broker and looks them up by account. Both sides derive the topic
 * from the account with topicFor(), so they meet without agreeing on anything else. The publisher
 * holds one map of records to keep and one of withdrawals to deliver; both outlive a failed
 * connection and are sent again from onConnected(), and packet ids lead acknowledgements back to
 * accounts. The lookup subscribes, then pings, and the first signal that decides the matter ends
 * it through finish(). Either class lets go of its client only through dispose().
 */
#include "rendezvous/rendezvous.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QEventLoop>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>
#include <QSysInfo>
#include <algorithm>

namespace {

QString randomClientId(const char *prefix)
{
    const quint64 n = QRandomGenerator::system()->generate64();
    return QLatin1String(prefix) + QString::number(n, 16);
}

// Null with `error` set when the broker's URL does not parse. The client made here does nothing
// until open() is called.
std::unique_ptr<MqttClient> makeClient(const RendezvousSettings &settings, const QString &clientId,
    std::optional<Mqtt::Will> will, QString *error)
{
    auto endpoint = MqttClient::parseUrl(settings.brokerUrl, error);
    if (!endpoint)
        return nullptr;
    endpoint->caFile = settings.caFile;
    Mqtt::ConnectOptions options;
    options.clientId = clientId;
    options.will = std::move(will);
    options.username = settings.username;
    options.password = settings.password;
    // The protocol's field has 16 bits: 100000 s becomes 65535 instead of wrapping round to 34464,
    // and a negative value becomes 0.
    options.keepAliveSeconds = quint16(std::clamp<qint64>(settings.keepAlive.count(), 0, 65535));
    return std::make_unique<MqttClient>(*endpoint, options);
}

// A client ends inside one of its own signals: it goes once that has returned.
void dispose(std::unique_ptr<MqttClient> &client)
{
    if (!client)
        return;
    client->close();
    // release() empties the caller's pointer at once, while the object lives on until the event
    // loop deletes it. ensureConnected() takes the null pointer as leave to make a new client.
    client.release()->deleteLater();
}

} // namespace

// The account is hashed as given, so "Host" and "host" have different topics; publisher and lookup
// must spell it alike.
QString Rendezvous::topicFor(const QString &account)
{
    const QByteArray digest
        = QCryptographicHash::hash(account.toUtf8(), QCryptographicHash::Sha256);
    return QLatin1String(kTopicPrefix) + QString::fromLatin1(digest.toHex());
}

// The machine's id is the key and the account the message, so the result differs between machines
// and between accounts. Where the system has no machine id the result is random and differs from
// call to call.
QString Rendezvous::hostClientId(const QString &account)
{
    // The machine's id only through a keyed hash, as systemd asks of applications.
    const QByteArray machine = QSysInfo::machineUniqueId();
    if (machine.isEmpty())
        return randomClientId("vantorelle-host-");
    const QByteArray mac = QMessageAuthenticationCode::hash(
        "vantorelle host client id:" + account.toUtf8(), machine, QCryptographicHash::Sha256);
    return QStringLiteral("vantorelle-host-") + QString::fromLatin1(mac.first(8).toHex());
}

// m_clientId is worked out from m_settings, not from the parameter, which has been moved from by
// then; this needs m_settings to stay declared before it.
RendezvousPublisher::RendezvousPublisher(RendezvousSettings settings, QObject *parent)
    : QObject(parent)
    , m_settings(std::move(settings))
    , m_clientId(
          m_settings.clientId.isEmpty() ? randomClientId("vantorelle-host-") : m_settings.clientId)
{
    m_refreshTimer.setInterval(m_settings.refreshInterval);
    connect(&m_refreshTimer, &QTimer::timeout, this, &RendezvousPublisher::refresh);
    m_retryTimer.setSingleShot(true);
    connect(&m_retryTimer, &QTimer::timeout, this, &RendezvousPublisher::ensureConnected);
}

// Goes later: the publisher may be ended from a slot of one of the client's own signals.
RendezvousPublisher::~RendezvousPublisher()
{
    dispose(m_client);
}

// The record is copied into the source, so the caller's own need not outlive this call.
void RendezvousPublisher::publish(const QString &account, const RendezvousRecord &record)
{
    publish(account, [record] { return record; });
}

// An account is in m_records or in m_withdrawals, never in both; otherwise onConnected() would
// send the record and then the empty message that removes it. Without a connection the entry
// simply waits for onConnected().
void RendezvousPublisher::publish(const QString &account, std::function<RendezvousRecord()> source)
{
    m_withdrawals.remove(account);
    m_records[account].source = std::move(source);
    if (m_client && m_client->isConnected())
        send(account);
    else
        ensureConnected();
}

// Works for an account never published here too, and so clears a record left by an earlier run. A
// late acknowledgement of the dropped record finds no entry and is ignored.
void RendezvousPublisher::withdraw(const QString &account)
{
    m_records.remove(account);
    m_withdrawals[account] = 0;
    if (m_client && m_client->isConnected())
        sendWithdrawal(account);
    else
        ensureConnected();
}

// May be called at any time. It does nothing while a client exists, even one still connecting, or
// while a retry is waiting, so repeated calls to publish() cannot shorten the back-off.
void RendezvousPublisher::ensureConnected()
{
    if (m_client || m_retryTimer.isActive())
        return;
    if (m_records.isEmpty() && m_withdrawals.isEmpty())
        return;
    QString error;
    std::optional<Mqtt::Will> will;
    if (!m_settings.willAccount.isEmpty())
        will = Mqtt::Will {Rendezvous::topicFor(m_settings.willAccount), {}, 1, true};
    m_client = makeClient(m_settings, m_clientId, will, &error);
    // A bad URL takes the same path as a failed connection, retries included. problem() is then
    // emitted before publish() or withdraw() returns.
    if (!m_client) {
        onFailed(MqttClient::Failure::Unreachable, error);
        return;
    }
    connect(m_client.get(), &MqttClient::connected, this, &RendezvousPublisher::onConnected);
    connect(m_client.get(), &MqttClient::failed, this, &RendezvousPublisher::onFailed);
    connect(m_client.get(), &MqttClient::acknowledged, this, &RendezvousPublisher::onAcknowledged);
    m_client->open();
}

void RendezvousPublisher::onConnected()
{
    m_backOff = kFirstBackOff;
    // send() looks up a key that is already there, so it adds nothing to the hash being walked.
    for (auto it = m_records.keyBegin(); it != m_records.keyEnd(); ++it)
        send(*it);
    for (auto it = m_withdrawals.keyBegin(); it != m_withdrawals.keyEnd(); ++it)
        sendWithdrawal(*it);
    m_refreshTimer.start();
}

void RendezvousPublisher::onFailed(MqttClient::Failure, const QString &reason)
{
    dispose(m_client);
    m_refreshTimer.stop();
    // The ids belonged to the connection that ended. Left in place, one could match an id of the
    // next connection and report a message as acknowledged that was not.
    for (auto &entry : m_records)
        entry.pendingId = 0;
    for (auto &id : m_withdrawals)
        id = 0;
    // The wait is the value from before the doubling: 1, 2, 4, 8, 16, 32, then 60 s, until
    // onConnected() sets it back.
    const auto retryIn = m_backOff;
    m_backOff = std::min(m_backOff * 2, kLastBackOff);
    m_retryTimer.start(retryIn);
    // Emitted last, with the retry already running, so a slot that calls publish() only adds to
    // what the next connection sends.
    emit problem(reason, retryIn);
}

// An id found in neither map belongs to a message that a newer one has replaced, or to a record
// since withdrawn, and is passed over without a signal.
void RendezvousPublisher::onAcknowledged(quint16 id)
{
    for (auto it = m_records.begin(); it != m_records.end(); ++it) {
        if (it->pendingId == id) {
            it->pendingId = 0;
            emit published(it.key());
            // Leaves the loop at once: a slot of published() may have changed the hash and made
            // the iterator invalid.
            return;
        }
    }
    for (auto it = m_withdrawals.begin(); it != m_withdrawals.end(); ++it) {
        if (*it == id) {
            // Copied because the key goes with the entry erased next, and the signal still needs
            // it.
            const QString account = it.key();
            m_withdrawals.erase(it);
            // Nothing left to keep: no connection held for nothing.
            if (m_records.isEmpty() && m_withdrawals.isEmpty()) {
                m_refreshTimer.stop();
                dispose(m_client);
            }
            emit withdrawn(account);
            return;
        }
    }
}

// Needs a connected client and an account already in m_records: operator[] would otherwise add an
// entry with an empty source, and calling that throws.
void RendezvousPublisher::send(const QString &account)
{
    Entry &entry = m_records[account];
    RendezvousRecord record = entry.source();
    // Set anew for every send, whatever the source put there. With the defaults of 900 s and 300
    // s, a refresh comes 600 s before the old expiry.
    record.expires = QDateTime::currentSecsSinceEpoch() + m_settings.recordLifetime.count();
    entry.pendingId = m_client->publish(Rendezvous::topicFor(account), record.toJson(), true);
}

void RendezvousPublisher::sendWithdrawal(const QString &account)
{
    m_withdrawals[account] = m_client->publish(Rendezvous::topicFor(account), {}, true);
}

// Withdrawals are not repeated here: on a live connection each has been sent and awaits its
// acknowledgement. Without a connection, onConnected() does the sending.
void RendezvousPublisher::refresh()
{
    if (!m_client || !m_client->isConnected())
        return;
    for (auto it = m_records.keyBegin(); it != m_records.keyEnd(); ++it)
        send(*it);
}

RendezvousLookup::RendezvousLookup(RendezvousSettings settings, QObject *parent)
    : QObject(parent)
    , m_settings(std::move(settings))
{
    m_timeout.setSingleShot(true);
    connect(&m_timeout, &QTimer::timeout, this, [this] {
        finish(RendezvousLookupResult::Outcome::TimedOut,
            QStringLiteral("the broker did not answer within %1 ms").arg(m_timeout.interval()));
    });
}

RendezvousLookup::~RendezvousLookup()
{
    dispose(m_client);
}

// One object serves one lookup, since m_done is never cleared. The timer starts first, so the
// limit covers connecting as well as the answer.
void RendezvousLookup::start(const QString &account, std::chrono::milliseconds timeout)
{
    using Outcome = RendezvousLookupResult::Outcome;
    m_account = account;
    m_topic = Rendezvous::topicFor(account);
    m_timeout.start(timeout);
    QString error;
    m_client = makeClient(m_settings, randomClientId("vantorelle-lookup-"), std::nullopt, &error);
    if (!m_client) {
        // Told after start() has returned, as every other outcome is.
        QMetaObject::invokeMethod(
            this, [this, error] { finish(Outcome::Unreachable, error); }, Qt::QueuedConnection);
        return;
    }
    connect(m_client.get(), &MqttClient::connected, this, [this] {
        // The broker sends a retained message right after the SUBACK and answers the ping
        // only after that: a pong with nothing before it means there is no record.
        m_client->subscribe(m_topic);
        m_client->ping();
    });
    // A granted subscription decides nothing yet; the record or the pong does.
    connect(m_client.get(), &MqttClient::subscribed, this, [this](quint16, bool granted) {
        if (!granted)
            finish(Outcome::Refused,
                QStringLiteral("the broker does not let this user read hosts' records"));
    });
    connect(m_client.get(), &MqttClient::received, this, &RendezvousLookup::onMessage);
    // If a record came first, finish() has already set m_done and this has no effect.
    connect(m_client.get(), &MqttClient::pong, this, [this] {
        finish(
            Outcome::NoRecord, QStringLiteral("no host has published a record for this account"));
    });
    connect(m_client.get(), &MqttClient::failed, this,
        [this](MqttClient::Failure failure, const QString &reason) {
            switch (failure) {
            case MqttClient::Failure::Refused:
                finish(Outcome::Refused, reason);
                break;
            case MqttClient::Failure::Malformed:
                finish(Outcome::Malformed, reason);
                break;
            case MqttClient::Failure::TimedOut:
                finish(Outcome::TimedOut, reason);
                break;
            case MqttClient::Failure::Unreachable:
            case MqttClient::Failure::Lost:
                finish(Outcome::Unreachable, reason);
                break;
            }
        });
    m_client->open();
}

// The first message settles the lookup, whatever it holds. The subscription names a single topic
// without wildcards, so a message of another one is the broker's fault.
void RendezvousLookup::onMessage(const Mqtt::Publish &message)
{
    using Outcome = RendezvousLookupResult::Outcome;
    if (message.topic != m_topic) {
        finish(Outcome::Malformed, QStringLiteral("the broker sent a message of another topic"));
        return;
    }
    // A broker does not store an empty retained message, so one arrives only when the record is
    // removed while this lookup is subscribed.
    if (message.payload.isEmpty()) {
        finish(Outcome::NoRecord, QStringLiteral("the host has withdrawn its record"));
        return;
    }
    QString error;
    const auto record = RendezvousRecord::parse(message.payload, &error);
    if (!record) {
        finish(Outcome::Malformed, QStringLiteral("the broker holds %1").arg(error));
        return;
    }
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // Compared with this machine's clock, so a difference from the host's clock shifts the result.
    // A record that expires in this very second already counts as expired, "0 s ago".
    if (record->expires <= now) {
        finish(Outcome::Expired,
            QStringLiteral("the host's record expired %1 s ago").arg(now - record->expires),
            *record);
        return;
    }
    finish(Outcome::Found, QStringLiteral("found"), *record);
}

// The first outcome wins and later calls are ignored. The signal goes out last, after the timer
// and client are dealt with, and no member is touched after it.
void RendezvousLookup::finish(
    RendezvousLookupResult::Outcome outcome, const QString &reason, RendezvousRecord record)
{
    if (m_done)
        return;
    m_done = true;
    m_timeout.stop();
    dispose(m_client);
    emit finished(RendezvousLookupResult {outcome, std::move(record), reason});
}

// finished() must not come from inside start(): quit() before exec() has no effect, and the loop
// would then wait for ever. That is why start() queues even a bad URL's outcome. Other events of
// this thread are handled while the loop runs.
RendezvousLookupResult RendezvousLookup::lookup(
    const RendezvousSettings &settings, const QString &account, std::chrono::milliseconds timeout)
{
    RendezvousLookupResult result;
    RendezvousLookup lookup(settings);
    QEventLoop loop;
    QObject::connect(
        &lookup, &RendezvousLookup::finished, &loop, [&](const RendezvousLookupResult &r) {
            result = r;
            loop.quit();
        });
    lookup.start(account, timeout);
    loop.exec();
    return result;
}
