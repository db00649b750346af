#pragma once

#include <QString>
#include <memory>
#include <optional>

// Second control-API client; it declares no operation and only keeps its base address.
class ClientApi
{
public:
    virtual ~ClientApi() = default;
};

// The one implementation, built by makeClientApi().
class HttpClientApi final : public ClientApi
{
public:
    explicit HttpClientApi(std::optional<QString> baseUrl)
        : m_baseUrl(std::move(baseUrl))
    { }
    [[nodiscard]] const std::optional<QString> &baseUrl() const { return m_baseUrl; }

private:
    std::optional<QString> m_baseUrl;
};

[[nodiscard]] inline std::unique_ptr<ClientApi> makeClientApi(std::optional<QString> baseUrl)
{
    return std::make_unique<HttpClientApi>(std::move(baseUrl));
}
