#pragma once

#include "common/json.h"

#include <optional>

struct StatusData
{
    std::optional<qint64> status;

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
