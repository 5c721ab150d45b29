/*
 * Follows the shared HTTP client through its provider: a build that fails, the settings of a
 * successful one, and what disposal does to it. Each test owns a container, and two of them
 * override the provider to call the real builder with an origin of their own. Destroying the
 * container is what closes the client.
 */
#include "core/config/api_config.h"
#include "core/network/http_client_provider.h"
#include "core/state/container.h"
#include "settle.h"
#include "stand_in_server.h"

#include <gtest/gtest.h>
#include <memory>

using core::HttpClient;
using core::httpClientProvider;

TEST(HttpClientProvider, ABadOriginFailsOnFirstReadAndEveryReadAfter)
{
    core::state::Container container;
    int resolved = 0;
    container.overrideWith(httpClientProvider, [&](core::state::Ref &ref) {
        return core::buildSharedHttpClient(ref, [&]() -> std::string {
            // Counted before the check throws, so two reads that both rebuild leave 2 here; a
            // remembered failure would leave 1.
            ++resolved;
            core::ApiConfig::checkOrigin("http://api.example.org");
            return "http://api.example.org";
        });
    });
    EXPECT_THROW(container.read(httpClientProvider), core::ApiConfigurationException);
    EXPECT_THROW(container.read(httpClientProvider), core::ApiConfigurationException);
    EXPECT_EQ(resolved, 2) << "a failed build is not kept";
}

TEST(HttpClientProvider, TheBuildOriginGivesTheSharedSettings)
{
    core::state::Container container;
    const auto client = container.read(httpClientProvider);
    EXPECT_EQ(client->options().baseUrl, QUrl(QStringLiteral(VESK_API_ORIGIN)));
    EXPECT_EQ(client->options().defaultHeaders.get("Accept"), QByteArray("application/json"));
    EXPECT_EQ(client->options().connectTimeout, std::chrono::seconds(10));
    EXPECT_EQ(client->options().sendTimeout, std::chrono::seconds(10));
    EXPECT_EQ(client->options().receiveTimeout, std::chrono::seconds(10));
    // Compares the pointers, so an equal but separate client would fail.
    EXPECT_EQ(container.read(httpClientProvider), client) << "one client for the process";
}

TEST(HttpClientProvider, DisposalClosesTheClientWithoutCancellingRequestsInFlight)
{
    auto &server = StandInServer::shared();
    server.reset();
    auto container = std::make_unique<core::state::Container>();
    container->overrideWith(httpClientProvider, [&](core::state::Ref &ref) {
        return core::buildSharedHttpClient(
            ref, [&] { return server.origin().toString().toStdString(); },
            server.sslConfiguration());
    });
    // This reference outlives the container, so the client can still be examined and used after
    // its holder has gone.
    const auto client = container->read(httpClientProvider);

    server.delayNext("GET", "/api/v1/health", 300);
    core::HttpRequest slow;
    slow.path = QStringLiteral("/api/v1/health");
    auto inFlight = client->send(std::move(slow));
    // The container may go only once the server has logged the request; otherwise the request
    // might not yet be in flight. The 300 ms delay keeps the answer outstanding meanwhile.
    ASSERT_TRUE(server.waitForLog("GET", "/api/v1/health", 1, 5000).size() == 1);

    container.reset(); // the holder goes
    EXPECT_TRUE(client->isClosed());
    const auto answered = settle(std::move(inFlight));
    ASSERT_TRUE(answered.succeeded()) << "the request in flight finishes";
    EXPECT_EQ(answered.value->status, 200);

    // Closing lets the old request finish but refuses a new one.
    core::HttpRequest late;
    late.path = QStringLiteral("/api/v1/health");
    EXPECT_TRUE(settle(client->send(std::move(late))).failedWith<core::HttpFailure>());
}
