#pragma once

#include <QString>
#include <optional>

// Where a TURN relay is: turn:host[:port][?transport=tcp] (TCP to the relay) or
// turns:host[:port][?transport=tcp] (TLS to the relay).
struct RelayUrl
{
    static constexpr quint16 kDefaultPort = 3478;
    static constexpr quint16 kDefaultTlsPort = 5349;

    QString host;
    quint16 port = kDefaultPort;
    bool tls = false;
    // turns: only, not part of the URL: CA certificates (PEM) to check the relay's against in
    // place of the system's.
    QString caFile;

    // None with the reason in `error` when the text is not such a URL.
    [[nodiscard]] static std::optional<RelayUrl> parse(const QString &text, QString *error);
    [[nodiscard]] QString toString() const;
};
