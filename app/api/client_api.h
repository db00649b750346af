#pragma once

#include <QString>
#include <optional>

// Second control-API client; it declares no operation and only keeps its base address.
class ClientApi
{
public:
    virtual ~ClientApi() = default;
};

class _ClientApi : public ClientApi
{
public:
    explicit _ClientApi(std::optional<QString> baseUrl)
        : m_baseUrl(std::move(baseUrl))
    { }
    [[nodiscard]] const std::optional<QString> &baseUrl() const { return m_baseUrl; }

private:
    std::optional<QString> m_baseUrl;
};
