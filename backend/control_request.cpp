/*
 * Turns an HTTP request into either a typed control request or a refusal with an HTTP status, a
 * reply code and a message. read makes its checks in a fixed order and returns at the first that
 * fails: Host and Origin, path, method, media type, control token, JSON body, and for a start its
 * three fields. A caller without the token thus never gets its body parsed. The helpers keep no
 * state, so the outcome depends on the arguments alone.
 */
#include "control_request.h"

#include "common/console.h"
#include "common/constant_time.h"
#include "reply_codes.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace {

struct Route
{
    const char *path;
    const char *method;
    ControlRequest::Kind kind;
};

// One row for each path: read looks a route up by path alone and keeps the last match, so a second
// row for the same path would hide the first.
constexpr Route kRoutes[] = {
    {"/host/status", "GET", ControlRequest::Kind::Status},
    {"/host/start", "POST", ControlRequest::Kind::Start},
    {"/host/stop", "POST", ControlRequest::Kind::Stop},
    {"/host/self", "GET", ControlRequest::Kind::Self},
    {"/host/clientInfo", "GET", ControlRequest::Kind::ClientInfo},
};

bool isJsonMediaType(const QByteArray &contentType)
{
    // Parameters do not count: "application/json; charset=utf-8" is cut to "application/json".
    const qsizetype semicolon = contentType.indexOf(';');
    const QByteArray type = (semicolon < 0 ? contentType : contentType.first(semicolon)).trimmed();
    return type.compare("application/json", Qt::CaseInsensitive) == 0;
}

// Well-formed UTF-16: a lone surrogate has no UTF-8 form, so it could be neither sent back nor
// hashed as it came (every one of them would read as the same '?').
bool isText(QStringView s)
{
    for (qsizetype i = 0; i < s.size(); ++i) {
        // A high surrogate with a low one behind it is one character, and both units are passed
        // over. D83D DE00 is accepted, D83D alone is not.
        if (s[i].isHighSurrogate() && i + 1 < s.size() && s[i + 1].isLowSurrogate())
            ++i;
        else if (s[i].isSurrogate())
            return false;
    }
    return true;
}

// Missing and Wrong are kept apart because their replies differ: only a wrong token is answered
// with error="invalid_token" in the challenge.
enum class Bearer { Missing, Wrong, Right };

// The one Authorization header, scheme "Bearer" (any case), then the secret.
Bearer checkBearer(const HttpRequest &request, QByteArrayView secret)
{
    const QList<QByteArray> values = request.values("authorization");
    if (values.isEmpty())
        return Bearer::Missing;
    // With two headers it would be unclear which one counts. An empty secret must match nothing;
    // otherwise "Bearer " followed by no token would equal it.
    if (values.size() != 1 || secret.isEmpty())
        return Bearer::Wrong;
    const QByteArrayView value(values.front());
    constexpr QByteArrayView scheme("bearer");
    // The length test comes first, as it makes the access behind the scheme valid. "Bearerabc"
    // fails because its seventh character is neither a space nor a tab.
    if (value.size() <= scheme.size()
        || value.first(scheme.size()).compare(scheme, Qt::CaseInsensitive) != 0
        || (value[scheme.size()] != ' ' && value[scheme.size()] != '\t'))
        return Bearer::Wrong;
    const QByteArrayView token = value.sliced(scheme.size()).trimmed();
    // The comparison's time does not tell how many leading bytes of a guess were right.
    return ConstantTime::equals(token, secret) ? Bearer::Right : Bearer::Wrong;
}

// Each extra header is a complete "Name: value" line.
ControlRequest refused(
    int httpStatus, int code, QString message, QList<QByteArray> extraHeaders = {})
{
    ControlRequest out;
    out.httpStatus = httpStatus;
    out.code = code;
    out.message = std::move(message);
    out.extraHeaders = std::move(extraHeaders);
    return out;
}

} // namespace

ControlRequest ControlRequest::read(const HttpRequest &request, quint16 port, QByteArrayView secret)
{
    // Only clients that address this service by its loopback name: a web page that got a
    // hostname of its own resolved to 127.0.0.1 (DNS rebinding) sends that name instead, and a
    // browser marks every cross-site request with Origin.
    const QList<QByteArray> hosts = request.values("host");
    const QByteArray portText = QByteArray::number(port);
    const bool hostOk = hosts.size() == 1
        && (hosts.front().compare("127.0.0.1:" + portText, Qt::CaseInsensitive) == 0
            || hosts.front().compare("localhost:" + portText, Qt::CaseInsensitive) == 0);
    if (!hostOk) {
        // The value is echoed to the sender, so it goes through printable() and is cut to 80
        // characters.
        const QString sent = hosts.isEmpty() ? QStringLiteral("no Host header")
            : hosts.size() > 1
            ? QStringLiteral("several Host headers")
            : QStringLiteral("Host ") + printable(QString::fromUtf8(hosts.front()), 80);
        return refused(403, ReplyCode::Forbidden,
            QStringLiteral("requests must be addressed to 127.0.0.1:%1, not %2")
                .arg(QString::number(port), sent));
    }
    if (request.hasHeader("origin")) {
        return refused(
            403, ReplyCode::Forbidden, QStringLiteral("requests from web pages are not served"));
    }

    const Route *route = nullptr;
    for (const Route &r : kRoutes) {
        if (request.path == r.path)
            route = &r;
    }
    if (!route) {
        return refused(404, ReplyCode::NotFound,
            QStringLiteral("there is no %1 here")
                .arg(printable(QString::fromUtf8(request.path), 80)));
    }
    // The path is known here, so the reply can name the right method; a 405 has to carry it in
    // Allow.
    if (request.method != route->method) {
        return refused(405, ReplyCode::MethodNotAllowed,
            QStringLiteral("%1 takes %2 only")
                .arg(QLatin1String(route->path), QLatin1String(route->method)),
            {QByteArray("Allow: ") + route->method});
    }

    // A body sent with GET is ignored. A POST without one needs no content type, which lets a stop
    // come with no body at all.
    const bool hasBody = request.method == "POST" && !request.body.isEmpty();
    if (hasBody) {
        const QList<QByteArray> types = request.values("content-type");
        if (types.size() != 1 || !isJsonMediaType(types.front())) {
            return refused(415, ReplyCode::UnsupportedMediaType,
                QStringLiteral("send the body as application/json"));
        }
    }

    // Before anything is read from the body or done for the request.
    switch (checkBearer(request, secret)) {
    case Bearer::Missing:
        return refused(401, ReplyCode::Unauthorized,
            QStringLiteral("send the control token as Authorization: Bearer <token>"),
            {QByteArray("WWW-Authenticate: Bearer realm=\"Vantorelle\"")});
    case Bearer::Wrong:
        return refused(401, ReplyCode::Unauthorized, QStringLiteral("wrong control token"),
            {QByteArray("WWW-Authenticate: Bearer realm=\"Vantorelle\", error=\"invalid_token\"")});
    case Bearer::Right:
        break;
    }

    QJsonObject body;
    if (hasBody) {
        QJsonParseError parseError;
        const QJsonDocument doc = QJsonDocument::fromJson(request.body, &parseError);
        // True for broken JSON and for valid JSON of another kind, such as an array; isNull()
        // tells the two apart for the message.
        if (!doc.isObject()) {
            return refused(400, ReplyCode::Malformed,
                doc.isNull()
                    ? QStringLiteral("the body is not valid JSON: ") + parseError.errorString()
                    : QStringLiteral("the body must be a JSON object"));
        }
        body = doc.object();
    }

    // The other kinds take no fields. A body sent with a stop had to be a JSON object, but its
    // members are not looked at.
    if (route->kind != Kind::Start) {
        ControlRequest out;
        out.kind = route->kind;
        return out;
    }
    // Without this an empty body would be reported as an empty peerID, which hides that all three
    // fields are absent.
    if (request.body.isEmpty()) {
        return refused(400, ReplyCode::Malformed,
            QStringLiteral("send peerID, password and authorization as a JSON object"));
    }
    QString fields[3];
    // The order matters twice: it decides which field is reported first, and the indexes are used
    // again when the fields are moved out at the end.
    const char *names[3] = {"peerID", "password", "authorization"};
    for (int i = 0; i < 3; ++i) {
        const QJsonValue value = body.value(QLatin1String(names[i]));
        // An absent field passes here, becomes an empty string and is reported as missing below.
        // An explicit null is neither undefined nor a string, so it is refused as malformed.
        if (!value.isUndefined() && !value.isString()) {
            return refused(400, ReplyCode::Malformed,
                QStringLiteral("%1 must be a text").arg(QLatin1String(names[i])));
        }
        fields[i] = value.toString();
        if (!isText(fields[i])) {
            return refused(400, ReplyCode::Malformed,
                QStringLiteral("%1 is not valid Unicode text").arg(QLatin1String(names[i])));
        }
        // An empty or overlong field is answered with HTTP 200, and the reply code in the body
        // tells of the failure; 400 is for input of the wrong form.
        if (fields[i].isEmpty()) {
            return refused(200, ReplyCode::FieldMissing,
                QStringLiteral("%1 must not be empty").arg(QLatin1String(names[i])));
        }
        // Counts code points, not UTF-16 units: an emoji that takes two QChars is one character
        // towards the limit. The surrogate check above ensures that each pair is whole.
        if (fields[i].toUcs4().size() > kMaxFieldChars) {
            return refused(200, ReplyCode::FieldTooLong,
                QStringLiteral("%1 is longer than %2 characters")
                    .arg(QLatin1String(names[i]))
                    .arg(kMaxFieldChars));
        }
    }
    ControlRequest out;
    out.kind = Kind::Start;
    out.peerId = std::move(fields[0]);
    out.password = std::move(fields[1]);
    out.pairingCode = std::move(fields[2]);
    return out;
}
