/*
 * Turns the current rows into a new list of IDs and counts through fine-grained row signals. If
 * the IDs already match in order, only counts are compared. Otherwise surplus rows go first, then
 * one pass from the top settles each position by keeping, moving up or inserting, so that the rows
 * above the current one already equal the target. Occurrences are counted per ID, so a repeated ID
 * is matched as often as it occurs.
 */
#include "screens/client_list_model.h"

#include <QHash>

namespace {
const QList<int> kCountRoles {ClientListModel::CountRole, ClientListModel::CountTextRole};

bool sameIdsInOrder(const ClientMap &a, const ClientMap &b)
{
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (a[i].first != b[i].first)
            return false;
    }
    return true;
}
} // namespace

int ClientListModel::rowCount(const QModelIndex &parent) const
{
    // A valid parent is a row of this flat list, and rows have no children.
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant ClientListModel::data(const QModelIndex &index, int role) const
{
    // isValid() rules out negative rows, but an index kept from before a removal can still lie
    // past the end.
    if (!index.isValid() || index.model() != this || index.parent().isValid()
        || index.row() >= m_rows.size())
        return {};
    const auto &row = m_rows[index.row()];
    switch (role) {
    case Qt::DisplayRole:
    case ClientIdRole:
        return row.first;
    case CountRole:
        return QVariant::fromValue(row.second);
    case CountTextRole:
        return QString::number(row.second);
    default:
        return {};
    }
}

QHash<int, QByteArray> ClientListModel::roleNames() const
{
    return {
        {ClientIdRole, "clientId"},
        {CountRole, "count"},
        {CountTextRole, "countText"},
    };
}

void ClientListModel::update(const ClientMap &clients)
{
    // The usual refresh: the same clients in the same order, some counts moved on.
    if (sameIdsInOrder(m_rows, clients)) {
        updateCounts(clients);
        return;
    }

    // From here on no ID has more rows than clients asks for, so the pass below never deletes.
    // Example: rows A, B, C and clients C, A, D. B is removed, C moves from row 1 to row 0, A then
    // matches at row 1, and D is inserted at row 2.
    removeUnwanted(clients);

    // How often each ID still occurs among the rows not yet matched (from row i on).
    QHash<QString, int> remaining;
    for (const auto &row : std::as_const(m_rows))
        ++remaining[row.first];

    qsizetype i = 0;
    while (i < clients.size()) {
        const auto &wanted = clients[i];
        if (i < m_rows.size() && m_rows[i].first == wanted.first) {
            if (m_rows[i].second != wanted.second) {
                m_rows[i].second = wanted.second;
                emit dataChanged(index(int(i)), index(int(i)), kCountRoles);
            }
            --remaining[wanted.first];
            ++i;
            continue;
        }
        if (remaining.value(wanted.first) > 0) {
            // The row exists further down: move it up rather than rebuild it.
            qsizetype from = i + 1;
            // Needs no bound: the count says a match exists among the rows from i on, and row i
            // itself has just failed to match.
            while (m_rows[from].first != wanted.first)
                ++from;
            // As the row moves up, i is both the destination for the signal and its final index. i
            // stays put, so the next turn matches the moved row and updates its count.
            beginMoveRows(QModelIndex(), int(from), int(from), QModelIndex(), int(i));
            m_rows.move(from, i);
            endMoveRows();
            continue;
        }
        // New clients, inserted as one run.
        qsizetype end = i + 1;
        // The run stops at the first client that still has a row to reuse. Inserted rows were
        // never counted in remaining, so i can jump past them.
        while (end < clients.size() && remaining.value(clients[end].first) == 0)
            ++end;
        beginInsertRows(QModelIndex(), int(i), int(end - 1));
        for (qsizetype k = i; k < end; ++k)
            m_rows.insert(k, clients[k]);
        endInsertRows();
        i = end;
    }
    Q_ASSERT(m_rows == clients);
}

// Pairs rows by index, so it needs the same IDs in the same order, which update() has checked.
void ClientListModel::updateCounts(const ClientMap &clients)
{
    qsizetype first = -1;
    qsizetype last = -1;
    for (qsizetype i = 0; i < clients.size(); ++i) {
        if (m_rows[i].second == clients[i].second)
            continue;
        m_rows[i].second = clients[i].second;
        if (first < 0)
            first = i;
        last = i;
    }
    // One signal spans the first to the last change, unchanged rows between them included: changes
    // in rows 1 and 4 report rows 1 to 4.
    if (first >= 0)
        emit dataChanged(index(int(first)), index(int(last)), kCountRoles);
}

// Works on numbers of occurrences, not mere presence: with rows A, A, B and clients A, B, the
// first A uses up the only wanted one, so row 1 goes and rows 0 and 2 stay.
void ClientListModel::removeUnwanted(const ClientMap &clients)
{
    QHash<QString, int> wanted;
    for (const auto &client : clients)
        ++wanted[client.first];

    // Keep the first occurrences of each wanted ID, as many as the new map has.
    QList<bool> keep(m_rows.size(), false);
    for (qsizetype i = 0; i < m_rows.size(); ++i) {
        const auto it = wanted.find(m_rows[i].first);
        if (it != wanted.end() && *it > 0) {
            --*it;
            keep[i] = true;
        }
    }

    // Remove runs from the end so that the indexes before them stay valid.
    qsizetype last = m_rows.size() - 1;
    while (last >= 0) {
        if (keep[last]) {
            --last;
            continue;
        }
        qsizetype first = last;
        while (first > 0 && !keep[first - 1])
            --first;
        beginRemoveRows(QModelIndex(), int(first), int(last));
        m_rows.remove(first, last - first + 1);
        endRemoveRows();
        last = first - 1;
    }
}
