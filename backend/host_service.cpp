/*
 * Holds the host's running state and lets the callbacks and signals act around each change.
 * start() runs the opener or the replacer before it stores anything, and stop() emits stopping()
 * before it clears anything, so both see the previous state. While stopped, no code matches and no
 * connection is recorded.
 */
#include "host_service.h"

#include "common/constant_time.h"

#include <QCryptographicHash>

#include <algorithm>

HostService::HostService(QObject *parent)
    : QObject(parent)
{ }

int HostService::openConnections() const
{
    int total = 0;
    for (const auto &client : m_clients)
        total += client.second;
    return total;
}

bool HostService::start(const QString &account, const QString &pairingCode, QString *error)
{
    Q_ASSERT(!m_running || account == m_account);
    if (!m_running && m_opener) {
        QString why;
        // A failed opener returns before any member is changed, so the service stays stopped.
        if (!m_opener(account, pairingCode, &why)) {
            if (error)
                *error = why;
            return false;
        }
    } else if (m_running && m_replacer && !pairingCodeMatches(pairingCode)) {
        // Reached only when the new code differs from the stored one, which is why m_pairingCode
        // is replaced afterwards. Starting again with the same code leaves open tunnels alone.
        m_replacer(account, pairingCode);
    }
    m_running = true;
    m_account = account;
    m_pairingCode = pairingCode.toUtf8();
    return true;
}

bool HostService::stop()
{
    if (!m_running)
        return false;
    emit stopping();
    m_running = false;
    m_account.clear();
    // clear() only lets go of the buffer, so the bytes are overwritten first.
    m_pairingCode.fill('\0');
    m_pairingCode.clear();
    m_clients.clear();
    return true;
}

bool HostService::pairingCodeMatches(const QString &candidate) const
{
    // Digests first, so that not even the length of the code shows in the timing.
    const auto digest = [](const QByteArray &text) {
        return QCryptographicHash::hash(text, QCryptographicHash::Sha256);
    };
    // While stopped the stored code is empty, and without m_running an empty candidate would match
    // it.
    return m_running && ConstantTime::equals(digest(m_pairingCode), digest(candidate.toUtf8()));
}

bool HostService::connectionOpened(const QString &clientId)
{
    if (!m_running)
        return false;
    auto it = std::find_if(m_clients.begin(), m_clients.end(),
        [&](const auto &client) { return client.first == clientId; });
    // New clients go to the end, which keeps the order of first connection: A, B, A gives A 2, B
    // 1.
    if (it == m_clients.end())
        m_clients.emplace_back(clientId, 1);
    else
        ++it->second;
    return true;
}

void HostService::connectionClosed(const QString &clientId)
{
    auto it = std::find_if(m_clients.begin(), m_clients.end(),
        [&](const auto &client) { return client.first == clientId; });
    // A close reported after stop() has emptied the table finds nothing and is ignored.
    if (it == m_clients.end())
        return;
    if (--it->second <= 0)
        m_clients.erase(it);
}
