// The call template over TLS against the stand-in server: the same roads as the scripted local
// server, here through a real HTTP stack on the far side (routing, percent-decoding).
#include "api/model/api_error.h"
#include "api/operations/call.h"
#include "api/operations/health_api.h"
#include "core/network/http_client_provider.h"
#include "settle.h"
#include "stand_in_server.h"

#include <QJsonArray>
#include <QJsonObject>
#include <gtest/gtest.h>

using namespace api;
using core::HttpFailure;
using core::HttpFailureKind;

namespace {

// All tests here talk to one shared server, so its state is reset before each of them. The checks
// that count log entries, or expect none, depend on that reset.
class CallTemplateOnServer : public ::testing::Test
{
protected:
    void SetUp() override { server().reset(); }

    static StandInServer &server() { return StandInServer::shared(); }

    static std::shared_ptr<core::HttpClient> client()
    {
        // Starts from the shared options for this origin and replaces only the TLS part with the
        // server's own configuration. Without it the connection ends in BadCertificate, as the
        // last test shows.
        auto options = core::sharedClientOptions(server().origin());
        options.tls = server().sslConfiguration();
        return core::makeSharedHttpClient(std::move(options));
    }
};

} // namespace

TEST_F(CallTemplateOnServer, ReadsTheHealthAnswerWithoutCredentials)
{
    const HealthApi health(client(), standardSerializers());
    const auto outcome = settle(health.getHealth(), std::chrono::seconds(15));
    ASSERT_TRUE(outcome.succeeded());
    EXPECT_EQ(outcome.value->record, HealthResponse {"ok"}) << "unknown key \"ok\" ignored";
    const auto log = server().log("GET", "/api/v1/health");
    // Asserted before log[0] is read; it also shows that one call makes exactly one request.
    ASSERT_EQ(log.size(), 1);
    const auto headers = log[0].toObject()["headers"].toObject();
    // QJsonObject keys are case-sensitive, so these two checks mean something only while the log
    // keeps header names in lower case.
    EXPECT_FALSE(headers.contains("authorization"));
    EXPECT_FALSE(headers.contains("x-app-platform"));
}

TEST_F(CallTemplateOnServer, KeepsEachParameterInItsSegmentAndTypesEveryFailure)
{
    // Each part would change the URL if sent raw: "/" adds segments, "?" starts a query and "#" a
    // fragment. The "%25" catches a missing or doubled step: it must travel as "%2525" and be
    // decoded once, or it would arrive as "%".
    const std::string value = "../a/b?c=d#e %25 Ёж";
    server().answerNext(
        "GET", "/api/v1/users/{userId}/avatars/{avatarId}", 200, QJsonObject {{"code", "matched"}});
    server().answerNext(
        "GET", "/api/v1/pin", 403, QJsonObject {{"ok", false}, {"code", "pinLocked"}});
    server().answerNext("GET", "/api/v1/empty", 200, QJsonObject {{"ok", true}});
    server().answerNextRaw("GET", "/api/v1/cut", 200, R"({"code":"never complete"})", 4, 5);

    const auto http = client();
    // Makes a new Call for each request, so path parameters set for one cannot carry over into the
    // next.
    const auto get = [&](std::string_view path) {
        return Call(http, standardSerializers(), "GET", path, Security::DeviceSecret);
    };
    const auto matched = settle(get("/api/v1/users/{userId}/avatars/{avatarId}")
                                    .path("userId", value)
                                    .path("avatarId", "x")
                                    .send<ApiError>({}),
        std::chrono::seconds(15));
    ASSERT_TRUE(matched.succeeded()) << "the scripted route matched one segment per parameter";
    EXPECT_EQ(matched.value->record, ApiError {"matched"});
    // The requests are settled one at a time, so the last GET in the log is the one just made. Its
    // path is compared in decoded form with the original value.
    const auto entry = server().log("GET").last().toObject();
    EXPECT_EQ(entry["path"].toString().toStdString(), "/api/v1/users/" + value + "/avatars/x");

    // An error status gives BadResponse, and the code from the error body stays readable through
    // the failure.
    const auto refused = settle(get("/api/v1/pin").send<ApiError>({}), std::chrono::seconds(15));
    ASSERT_TRUE(refused.failedWith<HttpFailure>());
    EXPECT_EQ(refused.failure<HttpFailure>()->kind(), HttpFailureKind::BadResponse);
    EXPECT_EQ(refused.failure<HttpFailure>()->responseCode(), "pinLocked");

    // The body is valid JSON with status 200 but lacks the code that ApiError needs. The kind is
    // therefore Other, and the response with its status is still attached.
    const auto unreadable
        = settle(get("/api/v1/empty").send<ApiError>({}), std::chrono::seconds(15));
    ASSERT_TRUE(unreadable.failedWith<HttpFailure>());
    EXPECT_EQ(unreadable.failure<HttpFailure>()->kind(), HttpFailureKind::Other);
    EXPECT_EQ(unreadable.failure<HttpFailure>()->response()->status, 200);

    const auto cut = settle(get("/api/v1/cut").send<ApiError>({}), std::chrono::seconds(15));
    ASSERT_TRUE(cut.failedWith<HttpFailure>()) << "a truncated body is a typed failure";
}

// This client is given only the origin, not the server's TLS configuration, so it has no reason to
// accept the certificate.
TEST_F(CallTemplateOnServer, AServerOutsideTheTrustedRootsIsABadCertificate)
{
    const HealthApi health(core::makeSharedHttpClient(server().origin()), standardSerializers());
    const auto outcome = settle(health.getHealth(), std::chrono::seconds(15));
    ASSERT_TRUE(outcome.failedWith<HttpFailure>());
    EXPECT_EQ(outcome.failure<HttpFailure>()->kind(), HttpFailureKind::BadCertificate);
    // The handshake fails before any HTTP is sent, so the server must have logged no request.
    EXPECT_TRUE(server().log("GET", "/api/v1/health").isEmpty());
}
