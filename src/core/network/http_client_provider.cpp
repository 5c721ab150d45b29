/*
 * Builds the shared HTTP client in layers: settings from a base address, then a client with the
 * application-header interceptor, then one tied to its holder's life. Both makeSharedHttpClient
 * overloads end in the same function, so a client from either carries that interceptor. The
 * provider feeds the last layer with ApiConfig::resolve.
 */
#include "core/network/http_client_provider.h"

#include "core/config/api_config.h"
#include "core/network/app_headers.h"
#include "core/state/container.h"

namespace core {

HttpClientOptions sharedClientOptions(const QUrl &baseUrl)
{
    HttpClientOptions options;
    options.baseUrl = baseUrl;
    options.defaultHeaders.set("Accept", "application/json");
    return options;
}

std::shared_ptr<HttpClient> makeSharedHttpClient(HttpClientOptions options)
{
    auto client = std::make_shared<HttpClient>(std::move(options));
    client->addRequestInterceptor(makeAppHeaderInterceptor());
    return client;
}

std::shared_ptr<HttpClient> makeSharedHttpClient(
    const QUrl &baseUrl, std::optional<QSslConfiguration> tls)
{
    auto options = sharedClientOptions(baseUrl);
    options.tls = std::move(tls);
    return makeSharedHttpClient(std::move(options));
}

std::shared_ptr<HttpClient> buildSharedHttpClient(state::Ref &ref,
    const std::function<std::string()> &resolveOrigin, std::optional<QSslConfiguration> tls)
{
    // A bad origin throws here, so the holder is not built and the next reader tries again.
    auto client
        = makeSharedHttpClient(QUrl(QString::fromStdString(resolveOrigin())), std::move(tls));
    // The callback holds a weak pointer so that it does not keep the client alive itself; once the
    // last owner has let go, lock() gives null and there is nothing to close.
    ref.onDispose([weak = std::weak_ptr<HttpClient>(client)] {
        if (const auto client = weak.lock())
            client->close(); // requests in flight still finish
    });
    return client;
}

const state::Provider<HttpClient> httpClientProvider {"httpClient",
    [](state::Ref &ref) { return buildSharedHttpClient(ref, &ApiConfig::resolve); },
    /*keepAlive=*/true};

} // namespace core
