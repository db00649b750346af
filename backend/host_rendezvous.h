#pragma once

#include "rendezvous/rendezvous.h"

#include <QObject>
#include <QTimer>
#include <functional>
#include <memory>

// The [rendezvous] section of tunnel.ini: an MQTT broker on which the host keeps its record, so
// that clients find it by its account alone.
struct RendezvousConfig
{
    QString url; // mqtt://host:1883 or mqtts://host:8883
    QString user; // empty: anonymous
    QString passwordFile; // with user
    QString caFile; // mqtts: CAs trusted besides the system's
};

// Whether the host's record is on the broker, and if not, why.
struct RendezvousState
{
    bool configured = false;
    bool published = false;
    QString problem; // while not
};

// Keeps the host's record on the broker while the host runs. A broker that cannot be reached or
// refuses costs the host nothing: the publisher tries again by itself.
class HostRendezvous : public QObject
{
    Q_OBJECT

public:
    // How long a stopped host waits for the broker to take its record back.
    static constexpr int kWithdrawBoundMs = 3000;

    // The section as read; false with a reason when it is unusable. No section: `present` false.
    static bool readSettings(
        const QString &iniPath, RendezvousConfig *config, bool *present, QString *error);

    // `source` gives the record as it is now; one with no address is not published.
    HostRendezvous(RendezvousConfig config, QString account,
        std::function<RendezvousRecord()> source, QObject *parent = nullptr);
    ~HostRendezvous() override;

    // Reads the password and publishes; false (and one console line) when it cannot.
    bool start();
    // The record's addresses changed: the broker gets the new one now.
    void update();
    // Takes the record back and deletes itself once the broker has it, or after
    // kWithdrawBoundMs; never waits on the caller's stack.
    void withdrawAndDelete();
    [[nodiscard]] const RendezvousState &state() const { return m_state; }

signals:
    void stateChanged();

private:
    void setState(bool published, const QString &problem);

    RendezvousConfig m_config;
    QString m_account;
    std::function<RendezvousRecord()> m_source;
    std::unique_ptr<RendezvousPublisher> m_publisher;
    RendezvousRecord m_last; // the last record with an address, for refreshes
    bool m_holding = false; // a record is kept on the broker
    QString m_lastSaid;
    QTimer m_bound;
    RendezvousState m_state;
};
