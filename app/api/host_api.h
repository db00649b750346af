#pragma once

#include "api/models/api_response.h"
#include "api/models/client_info_response.h"
#include "api/models/host_start_request.h"
#include "api/models/self_get_response.h"
#include "api/models/status_response.h"

#include <QCoroTask>
#include <chrono>
#include <memory>
#include <optional>

class QNetworkAccessManager;

// Client of the backend's control API. Each operation fails with TransportError or
// DecodingError; reply codes are the caller's business.
class HostApi
{
public:
    // A backend that accepts and never answers must not hang the screens.
    static constexpr std::chrono::milliseconds kTransferTimeout {15000};

    virtual ~HostApi() = default;
    virtual QCoro::Task<StatusResponse> getHostStatus() = 0;
    virtual QCoro::Task<ApiResponse> startHost(HostStartRequest request) = 0;
    virtual QCoro::Task<ApiResponse> stopHost() = 0;
    virtual QCoro::Task<ClientInfoResponse> getClientInfo() = 0;
    virtual QCoro::Task<SelfGetResponse> getHostSelf() = 0;
};

// The HTTP client of the control API at baseUrl ("https://127.0.0.1:60703/" for the app; tests
// pass their own server's). A transfer with no progress for transferTimeout fails.
[[nodiscard]] std::unique_ptr<HostApi> makeHostApi(QNetworkAccessManager *client,
    std::optional<QString> baseUrl,
    std::chrono::milliseconds transferTimeout = HostApi::kTransferTimeout);
