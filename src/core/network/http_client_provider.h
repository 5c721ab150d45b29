#pragma once

#include "core/network/http_client.h"
#include "core/state/provider.h"

#include <functional>
#include <string>

namespace core {

// The shared client's settings: the base address, "Accept: application/json" and 10-second
// time-outs.
HttpClientOptions sharedClientOptions(const QUrl &baseUrl);

// A client with those settings (or changed ones) and the application-header interceptor. Tests
// build theirs here with the stand-in server's origin and trust settings, and override
// httpClientProvider with it.
std::shared_ptr<HttpClient> makeSharedHttpClient(HttpClientOptions options);
std::shared_ptr<HttpClient> makeSharedHttpClient(
    const QUrl &baseUrl, std::optional<QSslConfiguration> tls = std::nullopt);

// What httpClientProvider builds, with the origin from `resolveOrigin` (ApiConfig::resolve there):
// closed, not cancelled, when the holder is disposed. `tls` only for tests, as above.
std::shared_ptr<HttpClient> buildSharedHttpClient(state::Ref &ref,
    const std::function<std::string()> &resolveOrigin,
    std::optional<QSslConfiguration> tls = std::nullopt);

// The one shared client of all account-side requests, on the configured API origin. Reading it
// with a misconfigured origin throws ApiConfigurationException.
extern const state::Provider<HttpClient> httpClientProvider;

} // namespace core
