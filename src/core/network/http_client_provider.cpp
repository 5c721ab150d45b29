#include "core/network/http_client_provider.h"

#include "core/config/api_config.h"
#include "core/network/app_headers.h"
#include "core/state/container.h"

namespace core {

std::shared_ptr<HttpClient> makeSharedHttpClient(const QUrl &baseUrl, std::optional<QSslConfiguration> tls)
{
    HttpClientOptions options;
    options.baseUrl = baseUrl;
    options.defaultHeaders.set("Accept", "application/json");
    options.tls = std::move(tls);
    auto client = std::make_shared<HttpClient>(std::move(options));
    client->addRequestInterceptor(makeAppHeaderInterceptor());
    return client;
}

const state::Provider<HttpClient> httpClientProvider{
    "httpClient",
    [](state::Ref &ref) {
        auto client = makeSharedHttpClient(QUrl(QString::fromStdString(ApiConfig::resolve())));
        ref.onDispose([weak = std::weak_ptr<HttpClient>(client)] {
            if (const auto client = weak.lock())
                client->close(); // requests in flight still finish
        });
        return client;
    },
    /*keepAlive=*/true};

} // namespace core
