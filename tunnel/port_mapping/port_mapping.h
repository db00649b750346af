#pragma once

#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QThread>
#include <chrono>
#include <memory>

class QThread;
class PortMappingWorker;
struct PortMappingShared;

struct PortMappingSettings
{
    // Asked of the router; renewed at half of what it grants.
    std::chrono::seconds lease {3600};
    // After neither protocol gave a mapping, or a renewal failed.
    std::chrono::seconds retryInterval {300};
    // How long each protocol's discovery (and each NAT-PMP request) may wait for an answer.
    std::chrono::milliseconds answerTimeout {2000};
};

// Maps a TCP port of this machine on the home router while it runs: by UPnP IGD where the
// router offers it, else by NAT-PMP, so that clients outside can connect directly. The
// routers' calls block, so they run on a thread of this object's own; nothing here blocks but
// stop(), and that within kStopWait.
class PortMapping : public QObject
{
    Q_OBJECT

public:
    struct State
    {
        bool mapped = false;
        QString protocol; // "UPnP IGD" or "NAT-PMP" while mapped
        QHostAddress externalAddress; // as the router says; null when it would not
        quint16 externalPort = 0;
        // Without a mapping: why. With one: a doubt about it (an outside address that is not
        // public: another NAT is in front of the router).
        QString problem;

        // One line for a log.
        [[nodiscard]] QString summary() const;
    };

    explicit PortMapping(quint16 localPort, QObject *parent = nullptr);
    PortMapping(quint16 localPort, PortMappingSettings settings, QObject *parent = nullptr);
    ~PortMapping() override; // stop()

    // Looks for a router and keeps the mapping from now on.
    void start();
    // Removes the mapping, waiting at most kStopWait for the router.
    void stop();
    // As stop(), without waiting: the mapping is removed on the module's thread, which then
    // ends and deletes itself. The thread is returned for a caller that must wait at its exit.
    QPointer<QThread> stopLater();
    [[nodiscard]] State state() const;

    static constexpr std::chrono::milliseconds kStopWait {6000};
    static constexpr char kNoGateway[] = "no UPnP IGD or NAT-PMP gateway answered";

signals:
    // state() has changed; emitted on this object's thread.
    void stateChanged();

private:
    void finish(bool wait);

    quint16 m_localPort;
    PortMappingSettings m_settings;
    std::shared_ptr<PortMappingShared> m_shared;
    QThread *m_thread = nullptr;
    PortMappingWorker *m_worker = nullptr;
};
