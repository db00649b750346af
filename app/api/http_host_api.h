#pragma once

// HostApi over HTTP, behind makeHostApi(). Only host_api.cpp and the tests of this class
// include it.
#include "api/host_api.h"
#include "api/request_options.h"

#include <QNetworkAccessManager>
#include <QPointer>
#include <type_traits>

class HttpHostApi final : public HostApi
{
public:
    HttpHostApi(QNetworkAccessManager *client, std::optional<QString> baseUrl,
        std::chrono::milliseconds transferTimeout = kTransferTimeout);

    QCoro::Task<StatusResponse> getHostStatus() override;
    QCoro::Task<ApiResponse> startHost(HostStartRequest request) override;
    QCoro::Task<ApiResponse> stopHost() override;
    QCoro::Task<ClientInfoResponse> getClientInfo() override;
    QCoro::Task<SelfGetResponse> getHostSelf() override;

    [[nodiscard]] const std::optional<QString> &baseUrl() const { return m_baseUrl; }

    // The request's base address from the client's and the API's.
    [[nodiscard]] static QString combineBaseUrls(
        const QString &clientBase, const std::optional<QString> &apiBase);

    // Sets what the request expects its reply to be read as, from the result type: JsonValue
    // is untyped and leaves it alone, as does a request already set to bytes or a stream;
    // QString asks for text, every record for JSON.
    template<typename Result>
    static void setStreamType(RequestOptions &options)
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
    QCoro::Task<JsonValue> send(RequestOptions options);
    template<typename Result>
    QCoro::Task<Result> call(QByteArray method, QString path, std::optional<JsonObject> body);

    QPointer<QNetworkAccessManager> m_client;
    std::optional<QString> m_baseUrl;
    std::chrono::milliseconds m_transferTimeout;
};
