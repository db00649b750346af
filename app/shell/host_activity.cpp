#include "shell/host_activity.h"

#include "screens/host_info_view_model.h"

#include <QSet>

namespace {
constexpr qsizetype kMaxRelayText = 120;
} // namespace

HostActivity::HostActivity(QObject *parent)
    : QObject(parent)
    , m_summary(summary())
{ }

void HostActivity::follow(HostInfoViewModel &model)
{
    setRefreshing(model.isRefreshing());
    setStatus(model.status());
    connect(&model, &HostInfoViewModel::refreshingChanged, this,
        [this, &model] { setRefreshing(model.isRefreshing()); });
    connect(&model, &HostInfoViewModel::statusChanged, this,
        [this, &model] { setStatus(model.status()); });
    setRelay(model.relay());
    connect(&model, &HostInfoViewModel::relayChanged, this,
        [this, &model] { setRelay(model.relay()); });
    // A late reply of the run before a restart would otherwise become the new run's first list,
    // and the next list would then tell its differences as joins and leaves.
    connect(&model, &HostInfoViewModel::clientsChanged, this, [this, &model] {
        if (model.clientsFromThisRun())
            setClients(model.clients());
    });
}

void HostActivity::setRefreshing(bool refreshing)
{
    if (refreshing == m_refreshing)
        return;
    m_refreshing = refreshing;
    // The lists of an earlier run (kept on the dashboard until new replies come) tell nothing
    // about who joined since.
    m_lastClients.reset();
    updateSummary();
}

void HostActivity::setStatus(qint64 status)
{
    m_status = status;
    updateSummary();
}

void HostActivity::setRelay(const std::optional<RelayStatus> &relay)
{
    m_relay = relay;
    updateSummary();
}

void HostActivity::setClients(const ClientMap &clients)
{
    if (!m_refreshing)
        return;
    if (!m_lastClients) {
        m_lastClients = clients;
        return;
    }
    QSet<QString> before;
    for (const auto &[id, count] : std::as_const(*m_lastClients))
        before.insert(id);
    QSet<QString> now;
    // In the order of the reply; a client named twice in one reply is told once.
    for (const auto &[id, count] : clients) {
        if (now.contains(id))
            continue;
        now.insert(id);
        if (!before.contains(id))
            emit clientNotice(QStringLiteral("%1 joined (%2)").arg(id, connections(count)));
    }
    QSet<QString> told;
    for (const auto &[id, count] : std::as_const(*m_lastClients)) {
        if (now.contains(id) || told.contains(id))
            continue;
        told.insert(id);
        emit clientNotice(QStringLiteral("%1 left").arg(id));
    }
    m_lastClients = clients;
}

QString HostActivity::summary() const
{
    if (m_refreshing && m_status >= 0)
        return QStringLiteral("Host running: ") + connections(m_status);
    return QStringLiteral("Host stopped");
}

QString HostActivity::relayLine() const
{
    if (!m_relay || !m_refreshing || m_status < 0)
        return {};
    // The backend's words, kept to one short line of a tooltip.
    const auto shortened = [](QString text) {
        text = text.simplified();
        return text.size() > kMaxRelayText ? text.left(kMaxRelayText - 1) + QChar(0x2026) : text;
    };
    if (m_relay->reachable)
        return QStringLiteral("Reachable through the relay at ")
            + shortened(m_relay->relayedAddress);
    const QString problem = shortened(m_relay->problem);
    return problem.isEmpty() ? QStringLiteral("Not reachable through the relay")
                             : QStringLiteral("Not reachable through the relay: ") + problem;
}

QString HostActivity::connections(qint64 count)
{
    return count == 1 ? QStringLiteral("1 connection")
                      : QStringLiteral("%1 connections").arg(count);
}

void HostActivity::updateSummary()
{
    const QString line = relayLine();
    if (line != m_relayLine) {
        m_relayLine = line;
        emit relayLineChanged(m_relayLine);
    }
    const QString now = summary();
    if (now == m_summary)
        return;
    m_summary = now;
    emit summaryChanged(m_summary);
}
