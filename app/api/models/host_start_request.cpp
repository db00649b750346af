/*
 * Writes the three strings under their member names, empty ones included.
 */
#include "api/models/host_start_request.h"

JsonObject HostStartRequest::toJson() const
{
    return JsonObject {{QStringLiteral("peerID"), peerID}, {QStringLiteral("password"), password},
        {QStringLiteral("authorization"), authorization}};
}
