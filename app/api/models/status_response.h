#pragma once

#include "common/json.h"

#include <optional>

// Whether clients reach the running host through its TURN relay: the relayed address while
// allocated, else why not. Only in the reply of a host with a relay configured.
struct RelayStatus
{
    bool reachable = false;
    QString relayedAddress;
    QString problem;

    [[nodiscard]] static RelayStatus fromJson(const JsonObject &json);
    [[nodiscard]] JsonObject toJson() const;
    bool operator==(const RelayStatus &) const = default;
};

struct StatusData
{
    std::optional<qint64> status;
    std::optional<RelayStatus> relay;

    [[nodiscard]] static StatusData fromJson(const JsonObject &json);
    [[nodiscard]] JsonObject toJson() const;
};

// Reply of "/host/status".
struct StatusResponse
{
    qint64 code = 0;
    QString message;
    std::optional<StatusData> data;

    [[nodiscard]] static StatusResponse fromJson(const JsonObject &json);
    [[nodiscard]] JsonObject toJson() const;
};
