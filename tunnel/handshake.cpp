#include "handshake.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace {
constexpr qsizetype kMaxFieldChars = 256;

std::optional<QString> field(const QJsonObject &o, const char *key, QString &error)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (!v.isString() || v.toString().isEmpty()) {
        error = QStringLiteral("\"%1\" must be a non-empty string").arg(QLatin1String(key));
        return std::nullopt;
    }
    if (v.toString().size() > kMaxFieldChars) {
        error = QStringLiteral("\"%1\" is longer than %2 characters")
                    .arg(QLatin1String(key))
                    .arg(kMaxFieldChars);
        return std::nullopt;
    }
    return v.toString();
}

std::optional<QJsonObject> object(QByteArrayView line, QString &error)
{
    if (line.size() >= Handshake::kMaxLineBytes) {
        error = QStringLiteral("handshake line too long");
        return std::nullopt;
    }
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(line.toByteArray(), &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject()) {
        error = QStringLiteral("handshake is not a JSON object");
        return std::nullopt;
    }
    return doc.object();
}

QByteArray line(const QJsonObject &o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n';
}
} // namespace

Handshake::ParsedHello Handshake::parseHello(QByteArrayView text)
{
    ParsedHello result;
    const auto o = object(text, result.error);
    if (!o)
        return result;
    auto peer = field(*o, "peerID", result.error);
    if (!peer)
        return result;
    auto auth = field(*o, "authorization", result.error);
    if (!auth)
        return result;
    auto client = field(*o, "clientID", result.error);
    if (!client)
        return result;
    result.hello = Hello {*peer, *auth, *client};
    return result;
}

QByteArray Handshake::encodeHello(const Hello &h)
{
    return line(QJsonObject {{QStringLiteral("peerID"), h.peerID},
        {QStringLiteral("authorization"), h.authorization},
        {QStringLiteral("clientID"), h.clientID}});
}

Handshake::ParsedReply Handshake::parseReply(QByteArrayView text)
{
    ParsedReply result;
    const auto o = object(text, result.error);
    if (!o)
        return result;
    const QJsonValue code = o->value(QLatin1String("code"));
    const QJsonValue message = o->value(QLatin1String("message"));
    if (!code.isDouble() || !message.isString()) {
        result.error = QStringLiteral("handshake reply lacks \"code\" or \"message\"");
        return result;
    }
    result.reply = Reply {code.toInt(), message.toString()};
    return result;
}

QByteArray Handshake::encodeReply(const Reply &r)
{
    return line(
        QJsonObject {{QStringLiteral("code"), r.code}, {QStringLiteral("message"), r.message}});
}

bool Handshake::splitAddress(const QString &text, QString *host, quint16 *port)
{
    const qsizetype colon = text.lastIndexOf(QLatin1Char(':'));
    if (colon <= 0)
        return false;
    bool ok = false;
    const uint p = text.mid(colon + 1).toUInt(&ok);
    if (!ok || p == 0 || p > 65535)
        return false;
    *host = text.left(colon);
    *port = quint16(p);
    return true;
}
