#pragma once

#include "api/models/api_response.h"
#include "api/models/client_info_response.h"
#include "api/models/host_start_request.h"
#include "api/models/self_get_response.h"
#include "api/models/status_response.h"
#include "api/request_options.h"

#include <QCoroTask>
#include <QPointer>
#include <chrono>
#include <optional>
#include <type_traits>

#include <QNetworkAccessManager>

// Client of the backend's control API. Each operation fails with TransportError or
// DecodingError; reply codes are the caller's business.
class HostApi
{
public:
    virtual ~HostApi() = default;
    virtual QCoro::Task<StatusResponse> getHostStatus() = 0;
    virtual QCoro::Task<ApiResponse> startHost(HostStartRequest request) = 0;
    virtual QCoro::Task<ApiResponse> stopHost() = 0;
    virtual QCoro::Task<ClientInfoResponse> getClientInfo() = 0;
    virtual QCoro::Task<SelfGetResponse> getHostSelf() = 0;
};

class _HostApi : public HostApi
{
public:
    // A backend that accepts and never answers must not hang the screens.
    static constexpr std::chrono::milliseconds kTransferTimeout {15000};

    _HostApi(QNetworkAccessManager *client, std::optional<QString> baseUrl,
        std::chrono::milliseconds transferTimeout = kTransferTimeout);

    QCoro::Task<StatusResponse> getHostStatus() override;
    QCoro::Task<ApiResponse> startHost(HostStartRequest request) override;
    QCoro::Task<ApiResponse> stopHost() override;
    QCoro::Task<ClientInfoResponse> getClientInfo() override;
    QCoro::Task<SelfGetResponse> getHostSelf() override;

    [[nodiscard]] const std::optional<QString> &baseUrl() const { return m_baseUrl; }

    // The request's base address from the client's and the API's.
    [[nodiscard]] static QString _combineBaseUrls(
        const QString &clientBase, const std::optional<QString> &apiBase);

    // Sets what the request expects its reply to be read as, from the result type: JsonValue
    // is untyped and leaves it alone, as does a request already set to bytes or a stream;
    // QString asks for text, every record for JSON.
    template<typename Result>
    static void _setStreamType(RequestOptions &options)
    {
        if constexpr (std::is_same_v<Result, JsonValue>) {
            return;
        } else {
            if (options.replyType == ReplyType::Bytes || options.replyType == ReplyType::Stream)
                return;
            options.replyType
                = std::is_same_v<Result, QString> ? ReplyType::Plain : ReplyType::Json;
        }
    }

private:
    // Sends one request and returns its decoded body (an object, or null when empty), or
    // throws TransportError. The one place where requests meet the network.
    QCoro::Task<JsonValue> _send(RequestOptions options);
    template<typename Result>
    QCoro::Task<Result> _request(QByteArray method, QString path, std::optional<JsonObject> body);

    QPointer<QNetworkAccessManager> m_client;
    std::optional<QString> m_baseUrl;
    std::chrono::milliseconds m_transferTimeout;
};
