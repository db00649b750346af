#include "api/http_host_api.h"

#include "api/control_access.h"
#include "api/decoding_error.h"
#include "api/transport_error.h"
#include "common/control_identity.h"

#include <QCoroNetworkReply>
#include <QElapsedTimer>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>
#include <memory>

namespace {

// Base and path join with exactly one slash between them.
QString joinPath(const QString &base, const QString &path)
{
    if (base.isEmpty())
        return path;
    if (path.isEmpty())
        return base;
    const bool slashEnd = base.endsWith(QLatin1Char('/'));
    const bool slashStart = path.startsWith(QLatin1Char('/'));
    if (slashEnd && slashStart)
        return base + path.mid(1);
    if (!slashEnd && !slashStart)
        return base + QLatin1Char('/') + path;
    return base + path;
}

bool isJsonContentType(const QByteArray &contentType)
{
    const qsizetype semicolon = contentType.indexOf(';');
    const QByteArray mime
        = (semicolon < 0 ? contentType : contentType.left(semicolon)).trimmed().toLower();
    if (mime == "application/json" || mime == "text/json")
        return true;
    const qsizetype slash = mime.indexOf('/');
    return slash > 0 && mime.endsWith("+json");
}

// The reply body as the request expected it; an empty body is null. Throws JsonSyntaxError.
JsonValue decodeBody(ReplyType type, const QByteArray &contentType, const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return nullptr;
    switch (type) {
    case ReplyType::Json:
        if (isJsonContentType(contentType))
            return Json::parse(bytes);
        break;
    case ReplyType::Plain:
        break;
    case ReplyType::Bytes:
    case ReplyType::Stream:
        return QString::fromLatin1(bytes);
    }
    return QString::fromUtf8(bytes); // invalid sequences become U+FFFD
}

QString socketCause(const QString &osText, const QUrl &url)
{
    return QStringLiteral("Socket error: %1 (%2:%3)").arg(osText, url.host()).arg(url.port());
}

// What the reply's progress signals tell about a request, for naming its failure.
struct Progress
{
    bool sent = false; // the request went out over a connection
    QElapsedTimer sinceActivity; // restarted where Qt restarts its transfer timer
};

} // namespace

std::unique_ptr<HostApi> makeHostApi(QNetworkAccessManager *client, std::optional<QString> baseUrl,
    std::chrono::milliseconds transferTimeout)
{
    return std::make_unique<HttpHostApi>(client, std::move(baseUrl), transferTimeout);
}

HttpHostApi::HttpHostApi(QNetworkAccessManager *client, std::optional<QString> baseUrl,
    std::chrono::milliseconds transferTimeout)
    : m_client(client)
    , m_baseUrl(std::move(baseUrl))
    , m_transferTimeout(transferTimeout)
{ }

QString HttpHostApi::combineBaseUrls(
    const QString &clientBase, const std::optional<QString> &apiBase)
{
    if (!apiBase || apiBase->trimmed().isEmpty())
        return clientBase;
    const QUrl api(*apiBase);
    if (!api.scheme().isEmpty())
        return api.toString();
    return QUrl(clientBase).resolved(api).toString();
}

QCoro::Task<JsonValue> HttpHostApi::send(RequestOptions options)
{
    if (!m_client) {
        throw TransportError(TransportError::Kind::Unknown, std::nullopt, std::nullopt,
            QStringLiteral("The HTTP client no longer exists."));
    }
    const QUrl url(joinPath(options.baseUrl, options.path));
    // Not a byte, the secret least of all, over a connection whose peer has not shown the
    // certificate of the backend we launched: plain HTTP would let any listener read it all.
    if (url.scheme() != QLatin1String("https")) {
        throw TransportError(TransportError::Kind::BadCertificate,
            QStringLiteral("%1 is not an https address; nothing was sent to it.")
                .arg(url.toString(QUrl::RemoveUserInfo)));
    }
    QNetworkRequest request(url);
    const ControlIdentity &backend = ControlAccess::identity();
    request.setSslConfiguration(ControlIdentity::pinnedConfiguration(backend.certificatePem));
    request.setPeerVerifyName(backend.peerName);
    request.setRawHeader(QByteArrayLiteral("Authorization"), ControlAccess::authorization());
    // A loopback client has no business following the server elsewhere: 3xx is an answer.
    request.setAttribute(
        QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setTransferTimeout(int(m_transferTimeout.count()));
    // Kept-alive connections close after 3 s idle.
    request.setAttribute(QNetworkRequest::ConnectionCacheExpiryTimeoutSecondsAttribute, 3);
    bool hasContentType = false;
    for (const auto &h : std::as_const(options.headers)) {
        request.setRawHeader(h.first, h.second);
        hasContentType |= h.first.compare("content-type", Qt::CaseInsensitive) == 0;
    }

    QNetworkReply *raw;
    if (options.body) {
        const QByteArray body = Json::serialize(*options.body);
        if (!hasContentType)
            request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
        request.setHeader(QNetworkRequest::ContentLengthHeader, body.size());
        raw = m_client->sendCustomRequest(request, options.method, body);
    } else if (options.method == "GET") {
        raw = m_client->get(request);
    } else {
        // No device: no body, and Qt adds no content type of its own.
        raw = m_client->sendCustomRequest(request, options.method);
    }
    const std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)> reply(
        raw, [](QNetworkReply *r) { r->deleteLater(); });

    const auto progress = std::make_shared<Progress>();
    progress->sinceActivity.start();
    QObject::connect(raw, &QNetworkReply::requestSent, raw, [progress] { progress->sent = true; });
    // Qt also reports progress while it finishes a failed reply; that is no activity.
    const auto active = [progress, raw](qint64, qint64) {
        if (raw->error() == QNetworkReply::NoError)
            progress->sinceActivity.restart();
    };
    QObject::connect(raw, &QNetworkReply::uploadProgress, raw, active);
    QObject::connect(raw, &QNetworkReply::downloadProgress, raw, active);

    if (!raw->isFinished())
        co_await raw;

    const QNetworkReply::NetworkError error = raw->error();
    const QVariant status = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Qt reports HTTP error statuses as errors from 200 up; the reply itself is complete then.
    if (status.isValid() && (error == QNetworkReply::NoError || int(error) >= 200)) {
        const QByteArray bytes = raw->readAll();
        JsonValue decoded;
        try {
            decoded = decodeBody(
                options.replyType, raw->rawHeader(QByteArrayLiteral("Content-Type")), bytes);
        } catch (const JsonSyntaxError &e) {
            throw TransportError(TransportError::Kind::Unknown, std::nullopt, std::nullopt,
                QString::fromUtf8(e.what()));
        }
        const int code = status.toInt();
        if (code < 200 || code > 299) {
            TransportReply reply;
            reply.statusCode = code;
            const QVariant reason = raw->attribute(QNetworkRequest::HttpReasonPhraseAttribute);
            if (reason.isValid())
                reply.statusText = QString::fromLatin1(reason.toByteArray());
            reply.headers = raw->rawHeaderPairs();
            reply.body = std::move(decoded);
            throw TransportError(TransportError::Kind::BadResponse,
                TransportError::badResponseMessage(code), std::move(reply));
        }
        co_return decoded;
    }

    const QString osText = raw->errorString();
    switch (error) {
    case QNetworkReply::OperationCanceledError:
        // Nothing here aborts a request, so this is Qt's transfer time-out, unless someone
        // else aborted the reply: the time-out can only have fired once (nearly) all of it
        // passed since the last progress. Coarse timers may fire up to 5% early.
        if (m_transferTimeout.count() > 0
            && progress->sinceActivity.elapsed() >= m_transferTimeout.count() * 9 / 10) {
            if (progress->sent) {
                throw TransportError(TransportError::Kind::ReceiveTimeout,
                    TransportError::receiveTimeoutMessage(m_transferTimeout));
            }
            // Our own limit gave up on the connect; no socket failure to attach.
            throw TransportError(TransportError::Kind::ConnectionTimeout,
                TransportError::connectionTimeoutMessage(m_transferTimeout));
        }
        throw TransportError(TransportError::Kind::Cancelled, TransportError::cancelledMessage());
    case QNetworkReply::SslHandshakeFailedError:
        // Another program on the port, or no TLS at all: it got nothing but a handshake.
        throw TransportError(TransportError::Kind::BadCertificate,
            QStringLiteral("The listener on %1:%2 is not this user's backend: it could not prove "
                           "that it is the backend this app launched (%3). Nothing was sent to it.")
                .arg(url.host())
                .arg(url.port(443))
                .arg(osText));
    case QNetworkReply::RemoteHostClosedError:
        // The connection was made and then broke.
        throw TransportError(
            TransportError::Kind::Unknown, std::nullopt, std::nullopt, socketCause(osText, url));
    case QNetworkReply::TimeoutError:
        if (progress->sent) {
            throw TransportError(TransportError::Kind::ReceiveTimeout,
                TransportError::receiveTimeoutMessage(m_transferTimeout), std::nullopt,
                socketCause(osText, url));
        }
        throw TransportError(TransportError::Kind::ConnectionTimeout,
            TransportError::connectionTimeoutMessage(), std::nullopt, socketCause(osText, url));
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::HostNotFoundError:
        throw TransportError(TransportError::Kind::ConnectionError,
            TransportError::connectionErrorMessage(osText), std::nullopt, socketCause(osText, url));
    default:
        break;
    }
    if (!progress->sent) {
        if (osText.contains(QLatin1String("timed out"), Qt::CaseInsensitive)) {
            throw TransportError(TransportError::Kind::ConnectionTimeout,
                TransportError::connectionTimeoutMessage(), std::nullopt, socketCause(osText, url));
        }
        throw TransportError(TransportError::Kind::ConnectionError,
            TransportError::connectionErrorMessage(osText), std::nullopt, socketCause(osText, url));
    }
    throw TransportError(
        TransportError::Kind::Unknown, std::nullopt, std::nullopt, socketCause(osText, url));
}

template<typename Result>
QCoro::Task<Result> HttpHostApi::call(
    QByteArray method, QString path, std::optional<JsonObject> body)
{
    RequestOptions options;
    options.method = std::move(method);
    options.path = std::move(path);
    options.body = std::move(body);
    // The HTTP client has no base address of its own.
    options.baseUrl = combineBaseUrls(QString(), m_baseUrl);
    setStreamType<Result>(options);

    auto pending = send(std::move(options));
    const JsonValue decoded = co_await pending;
    if (decoded.isNull())
        throw DecodingError(QStringLiteral("The reply has no body (or a JSON null); expected a "
                                           "JSON object."));
    if (!decoded.isObject()) {
        throw TransportError(TransportError::Kind::Unknown, std::nullopt, std::nullopt,
            QStringLiteral("The reply body is not a JSON object but a %1.")
                .arg(decoded.typeName()));
    }
    co_return Result::fromJson(decoded.toObject());
}

QCoro::Task<StatusResponse> HttpHostApi::getHostStatus()
{
    return call<StatusResponse>("GET", QStringLiteral("/host/status"), std::nullopt);
}

QCoro::Task<ApiResponse> HttpHostApi::startHost(HostStartRequest request)
{
    JsonObject body;
    const JsonObject fields = request.toJson();
    for (const JsonObject::Entry &e : fields.entries())
        body.insert(e.first, e.second);
    return call<ApiResponse>("POST", QStringLiteral("/host/start"), std::move(body));
}

QCoro::Task<ApiResponse> HttpHostApi::stopHost()
{
    return call<ApiResponse>("POST", QStringLiteral("/host/stop"), std::nullopt);
}

QCoro::Task<ClientInfoResponse> HttpHostApi::getClientInfo()
{
    return call<ClientInfoResponse>("GET", QStringLiteral("/host/clientInfo"), std::nullopt);
}

QCoro::Task<SelfGetResponse> HttpHostApi::getHostSelf()
{
    return call<SelfGetResponse>("GET", QStringLiteral("/host/self"), std::nullopt);
}
