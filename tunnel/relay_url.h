#pragma once

#include <QString>
#include <optional>

// Where a TURN relay is: turn:host[:port][?transport=tcp]. Only TCP to the relay; turns: (TLS
// to the relay) is refused for now, as the tunnel's connections are handed to the relay engine
// as plain descriptors.
struct RelayUrl
{
    static constexpr quint16 kDefaultPort = 3478;

    QString host;
    quint16 port = kDefaultPort;

    // None with the reason in `error` when the text is not such a URL.
    [[nodiscard]] static std::optional<RelayUrl> parse(const QString &text, QString *error);
    [[nodiscard]] QString toString() const;
};
