#pragma once

#include "api/models/client_info_response.h"

#include <QAbstractListModel>
#include <QtQml/qqmlregistration.h>

// The rows of the client list. Each update is applied in place (changed counts, inserted,
// removed and moved rows, never a reset), so the list keeps its scroll position and the
// delegates of surviving rows keep their state, such as a text selection.
class ClientListModel : public QAbstractListModel
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The client list belongs to HostInfoViewModel")

public:
    enum Role {
        ClientIdRole = Qt::UserRole + 1,
        CountRole,
        // The count as decimal text: a JS number cannot hold every 64-bit count exactly.
        CountTextRole,
    };
    Q_ENUM(Role)

    using QAbstractListModel::QAbstractListModel;

    [[nodiscard]] int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    [[nodiscard]] QVariant data(const QModelIndex &index, int role) const override;
    [[nodiscard]] QHash<int, QByteArray> roleNames() const override;

    // Brings the rows to `clients`, in its order.
    void update(const ClientMap &clients);

    [[nodiscard]] const ClientMap &rows() const { return m_rows; }

private:
    void updateCounts(const ClientMap &clients);
    void removeUnwanted(const ClientMap &clients);

    ClientMap m_rows;
};
