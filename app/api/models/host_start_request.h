/*
 * Holds three strings, empty unless set, that toJson() writes out.
 */
#pragma once

#include "common/json.h"

// Body of "/host/start".
struct HostStartRequest
{
    QString peerID;
    QString password;
    QString authorization;

    [[nodiscard]] JsonObject toJson() const;
};
