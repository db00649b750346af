/*
 * Turns the text of a relay URL into a RelayUrl and back. parse() peels the text from the outside
 * in: scheme, then query, then host and port, and each step sees only what the one before left.
 * The default port is set before any port is read, so "turn:host" ends with 3478 and "turns:host"
 * with 5349.
 */
#include "turn/relay_url.h"

#include "handshake.h"

std::optional<RelayUrl> RelayUrl::parse(const QString &text, QString *error)
{
    const auto fail = [error](const QString &why) {
        *error = why;
        return std::nullopt;
    };
    RelayUrl url;
    url.tls = text.startsWith(QLatin1String("turns:"));
    if (!url.tls && !text.startsWith(QLatin1String("turn:")))
        return fail(QStringLiteral("a relay is turn:host:port?transport=tcp or "
                                   "turns:host:port?transport=tcp"));
    if (url.tls)
        url.port = kDefaultTlsPort;
    QString rest = text.mid(url.tls ? 6 : 5);
    const qsizetype query = rest.indexOf(QLatin1Char('?'));
    if (query >= 0) {
        const QString params = rest.mid(query + 1);
        rest.truncate(query);
        if (params != QLatin1String("transport=tcp"))
            return fail(QStringLiteral("only ?transport=tcp is supported, not ?%1").arg(params));
    }
    // A port is optional; with none, the default one for turn:.
    const bool bracketed = rest.startsWith(QLatin1Char('['));
    const qsizetype colon = rest.lastIndexOf(QLatin1Char(':'));
    // An IPv6 literal has colons of its own, so in brackets only "]:" marks a port: "[::1]" has
    // none, "[::1]:3478" has one. Without brackets any colon counts, which sends a bare "::1" to
    // splitAddress() too.
    const bool hasPort = bracketed ? rest.contains(QLatin1String("]:")) : colon >= 0;
    if (hasPort) {
        if (!Handshake::splitAddress(rest, &url.host, &url.port))
            return fail(QStringLiteral("%1: the relay's host:port is not usable").arg(text));
    } else {
        url.host
            = bracketed && rest.endsWith(QLatin1Char(']')) ? rest.mid(1, rest.size() - 2) : rest;
        // Catches a bracket without its partner, as in "[::1" or "host]".
        if (bracketed != rest.endsWith(QLatin1Char(']')))
            return fail(QStringLiteral("%1: the relay's host is not usable").arg(text));
    }
    if (url.host.isEmpty() || url.host.contains(QLatin1Char('/'))
        || url.host.contains(QLatin1Char('@')))
        return fail(QStringLiteral("%1: the relay's host is missing or not usable").arg(text));
    return url;
}

QString RelayUrl::toString() const
{
    // parse() strips the brackets from an IPv6 host, so they are put back here; otherwise the port
    // would run into the address.
    const QString h = host.contains(QLatin1Char(':')) ? QStringLiteral("[%1]").arg(host) : host;
    return QStringLiteral("%1:%2:%3?transport=tcp")
        .arg(tls ? QStringLiteral("turns") : QStringLiteral("turn"), h)
        .arg(port);
}
