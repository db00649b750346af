#pragma once

#include "common/json.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <optional>

// What a request expects its reply body to be read as.
enum class ReplyType {
    Json, // decoded by content type: JSON types as JSON, anything else as text
    Plain, // always text
    Bytes, // raw bytes, kept one byte per character (Latin-1)
    Stream, // as Bytes; there is no streaming reader here
};

// Everything one control-API request is built from.
struct RequestOptions
{
    QByteArray method;
    QString baseUrl;
    QString path;
    QList<QPair<QByteArray, QByteArray>> headers;
    std::optional<JsonObject> body;
    ReplyType replyType = ReplyType::Json;
};
