/*
 * ReplyFields::readWithData() fills code, message and data by these names and takes the record to
 * decode from the type of data.
 */
#pragma once

#include "common/json.h"

struct SelfData
{
    QString selfPeerID;

    [[nodiscard]] static SelfData fromJson(const JsonObject &json);
    [[nodiscard]] JsonObject toJson() const;
};

// Reply of "/host/self".
struct SelfGetResponse
{
    qint64 code = 0;
    QString message;
    SelfData data;

    [[nodiscard]] static SelfGetResponse fromJson(const JsonObject &json);
    [[nodiscard]] JsonObject toJson() const;
};
