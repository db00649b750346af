#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <optional>

// A numeric address and port: "203.0.113.5:49152" or "[2001:db8::20]:60704".
struct RendezvousEndpoint
{
    QHostAddress address;
    quint16 port = 0;

    [[nodiscard]] QString toString() const;
    // Numeric only, no names, no port 0, no IPv6 scope; IPv4 in its dotted-quad form.
    static std::optional<RendezvousEndpoint> parse(QStringView text);

    friend bool operator==(const RendezvousEndpoint &, const RendezvousEndpoint &) = default;
};

// Where a host can be reached, as it publishes it for its account:
//   {"v":1,"relayed":"203.0.113.5:49152","direct":["192.168.1.20:60704"],"expires":1700000000}
// Anyone who can write to the broker could have written it: it is parsed as hostile input.
struct RendezvousRecord
{
    static constexpr qsizetype kMaxBytes = 4096;
    static constexpr qsizetype kMaxCandidates = 16;

    std::optional<RendezvousEndpoint> relayed; // the TURN relay's relayed address
    QList<RendezvousEndpoint> direct; // addresses of the host itself
    qint64 expires = 0; // unix seconds

    [[nodiscard]] QByteArray toJson() const;
    // nullopt with `error` set when it is not a well-formed record of this version with at least
    // one address, at most kMaxCandidates of them, in at most kMaxBytes.
    static std::optional<RendezvousRecord> parse(QByteArrayView json, QString *error);

    friend bool operator==(const RendezvousRecord &, const RendezvousRecord &) = default;
};
