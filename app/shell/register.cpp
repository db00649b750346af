#include "register.h"

#include "api/client_api.h"
#include "api/host_api.h"
#include "platform/runtime/service_registry.h"
#include "screens/host_info_view_model.h"
#include "screens/host_start_view_model.h"

#include <QNetworkAccessManager>

void ServiceRegister::setup()
{
    // The one HTTP client of the app, with the defaults.
    auto http = std::make_unique<QNetworkAccessManager>();
    QNetworkAccessManager *client = http.get();
    ServiceRegistry &registry = ServiceRegistry::instance();
    registry.registerService<QNetworkAccessManager>(std::move(http));
    registry.registerService<ClientApi>(makeClientApi(kBaseUrl));
    registry.registerService<HostApi>(makeHostApi(client, kBaseUrl));
    // View models follow; each looks HostApi up while it is built.
    registry.registerService<HostStartViewModel>(std::make_unique<HostStartViewModel>());
    registry.registerService<HostInfoViewModel>(
        std::make_unique<HostInfoViewModel>(HostInfoViewModel::kRefreshPeriod));
}
