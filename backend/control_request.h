#pragma once

#include "http_request_parser.h"

#include <QByteArray>
#include <QList>
#include <QString>

// What a control request asks for, decided from the request alone: who it is addressed to, its
// route and method, and its body. Whatever depends on the host service's state comes later.
struct ControlRequest
{
    static constexpr int kMaxFieldChars = 256;

    enum class Kind { Refused, Status, Self, ClientInfo, Stop, Start };
    Kind kind = Kind::Refused;

    // Refused: the reply's HTTP status and code, why, and header lines to add (Allow).
    int httpStatus = 0;
    int code = 0;
    QString message;
    QList<QByteArray> extraHeaders;

    // Start: the body's fields.
    QString peerId;
    QString password;
    QString pairingCode;

    // port is the one this service listens on, which the Host header must name; secret the one
    // every request must carry as "Authorization: Bearer <secret>" (an empty one admits none).
    // That check follows the Host, Origin, route and content-type checks and comes before the
    // body is read.
    [[nodiscard]] static ControlRequest read(
        const HttpRequest &request, quint16 port, QByteArrayView secret);
};
