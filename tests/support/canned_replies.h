#pragma once

// Bodies the backend sends, built from the values a test cares about, so that suites which
// script the control API all speak the same envelope.

#include "api/models/client_info_response.h"

#include <QByteArray>

namespace CannedReply {

// A /host/clientInfo answer listing these clients in this order.
inline QByteArray clients(const ClientMap &clients)
{
    QByteArray entries;
    for (const auto &[id, count] : clients) {
        if (!entries.isEmpty())
            entries += ',';
        entries += '"' + id.toUtf8() + "\":" + QByteArray::number(count);
    }
    return R"({"code":2000,"message":"ok","data":{"clients":{)" + entries + "}}}";
}

} // namespace CannedReply
