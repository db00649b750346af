#include "api/host_api.h"

_HostApi::_HostApi(QNetworkAccessManager *client, std::optional<QString> baseUrl,
    std::chrono::milliseconds transferTimeout)
    : m_client(client)
    , m_baseUrl(std::move(baseUrl))
    , m_transferTimeout(transferTimeout)
{ }
QCoro::Task<StatusResponse> _HostApi::getHostStatus()
{
    co_return StatusResponse {};
}
QCoro::Task<ApiResponse> _HostApi::startHost(HostStartRequest)
{
    co_return ApiResponse {};
}
QCoro::Task<ApiResponse> _HostApi::stopHost()
{
    co_return ApiResponse {};
}
QCoro::Task<ClientInfoResponse> _HostApi::getClientInfo()
{
    co_return ClientInfoResponse {};
}
QCoro::Task<SelfGetResponse> _HostApi::getHostSelf()
{
    co_return SelfGetResponse {};
}
