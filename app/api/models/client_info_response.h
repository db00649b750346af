#pragma once

#include "common/json.h"

#include <QList>
#include <QPair>

// Client ID to count, in the order of the reply.
using ClientMap = QList<QPair<QString, qint64>>;

struct ClientInfoData
{
    ClientMap clients;

    [[nodiscard]] static ClientInfoData fromJson(const JsonObject &json);
    [[nodiscard]] JsonObject toJson() const;
};

// Reply of "/host/clientInfo".
struct ClientInfoResponse
{
    qint64 code = 0;
    QString message;
    ClientInfoData data;

    [[nodiscard]] static ClientInfoResponse fromJson(const JsonObject &json);
    [[nodiscard]] JsonObject toJson() const;
};
