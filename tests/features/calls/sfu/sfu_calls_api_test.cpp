// The media-unit gateway a one-to-one call uses: it asks with the device secret only, and every
// answer that is not a clear yes (a refusal, a broken body, no server) reads as "no", so a call
// that cannot move stays where it is instead of failing.
#include "api/operations/sfu_calls_api.h"
#include "api/serializer_registry.h"
#include "features/calls/sfu/sfu_calls_gateway.h"
#include "local_http_server.h"
#include "settle.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace calls::test {
namespace {

using api::test::jsonAnswer;
using api::test::LocalHttpServer;
using api::test::refusal;
using api::test::ScriptedAnswer;
using testing_support::settle;

constexpr const char *kSecret = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
const std::string kCallId = "6c1d2e3f-4a5b-4c6d-8e7f-0a1b2c3d4e5f";

std::shared_ptr<core::HttpClient> clientFor(QUrl base)
{
    core::HttpClientOptions options;
    options.baseUrl = std::move(base);
    options.connectTimeout = options.sendTimeout = options.receiveTimeout = std::chrono::seconds(5);
    return std::make_shared<core::HttpClient>(std::move(options));
}

SfuCallsApi gatewayOn(QUrl base)
{
    return SfuCallsApi(
        std::make_shared<api::SfuCallsApi>(clientFor(std::move(base)), api::standardSerializers()),
        accounts::DeviceSecret::fromText(kSecret));
}

QByteArray roomAnswer(const std::string &groupId)
{
    return QByteArray::fromStdString(R"({"ok":true,"call":{"groupId":")" + groupId
        + R"(","hostId":"0f1e2d3c-4b5a-4968-a7b6-c5d4e3f2a1b0","invitation":null,)"
          R"("members":[],"links":[]}})");
}

TEST(SfuCallsApi, OnlyAClearYesCountsAndEveryOtherAnswerIsNo)
{
    const struct
    {
        const char *why;
        ScriptedAnswer answer;
        bool available;
        std::optional<std::string> room; // what personal gives for the same answer
    } cases[] = {
        {"available", jsonAnswer(R"({"available":true,"compatiblePeers":[],"ok":true})"), true,
            std::nullopt},
        {"not available", jsonAnswer(R"({"available":false,"compatiblePeers":[],"ok":true})"),
            false, std::nullopt},
        {"a room", jsonAnswer(roomAnswer(kCallId)), false, kCallId},
        {"no room", jsonAnswer(R"({"ok":false,"errors":{"notFound":true}})"), false, std::nullopt},
        {"ok without a call", jsonAnswer(R"({"ok":true})"), false, std::nullopt},
        {"500", refusal(500, "Internal Server Error"), false, std::nullopt},
        {"401", refusal(401, "Unauthorized", R"({"code":"unauthorized"})"), false, std::nullopt},
        {"a body that is not the record", jsonAnswer(R"({"available":"yes","ok":1})"), false,
            std::nullopt},
        {"cut short", api::test::cutShortAnswer(R"({"available":true,"compatiblePeers":[])"), false,
            std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        LocalHttpServer server;
        auto gateway = gatewayOn(server.baseUrl());
        server.answerWith(c.answer);
        const auto available = settle(gateway.capabilities({}, true));
        ASSERT_TRUE(available.succeeded());
        EXPECT_EQ(*available.value, c.available);
        server.answerWith(c.answer);
        const auto room = settle(gateway.personal(kCallId, true));
        ASSERT_TRUE(room.succeeded());
        EXPECT_EQ(*room.value ? std::optional((*room.value)->groupId) : std::nullopt, c.room);
    }

    SCOPED_TRACE("nobody listening");
    QUrl gone;
    {
        LocalHttpServer closed;
        gone = closed.baseUrl();
    }
    auto gateway = gatewayOn(gone);
    EXPECT_EQ(settle(gateway.capabilities({}, true)).value, std::optional(false));
    const auto room = settle(gateway.personal(kCallId, false));
    ASSERT_TRUE(room.succeeded());
    EXPECT_FALSE(*room.value);
}

TEST(SfuCallsApi, AsksWithTheDeviceSecretAndTheBodiesTheServerReads)
{
    LocalHttpServer server;
    auto gateway = gatewayOn(server.baseUrl());
    server.answerWith(jsonAnswer(R"({"available":true,"compatiblePeers":[],"ok":true})"));
    settle(gateway.capabilities({}, true));
    server.answerWith(jsonAnswer(roomAnswer(kCallId)));
    settle(gateway.personal(kCallId, true));
    const auto &received = server.received();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].target, "/api/v1/calls/sfu/capabilities");
    EXPECT_EQ(nlohmann::json::parse(received[0].body.toStdString()),
        nlohmann::json::parse(R"({"supported":true,"peers":[]})"));
    EXPECT_EQ(
        received[1].target, QByteArray::fromStdString("/api/v1/calls/sfu/personal/" + kCallId));
    EXPECT_EQ(nlohmann::json::parse(received[1].body.toStdString()),
        nlohmann::json::parse(R"({"video":true})"));
    for (const auto &request : received) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.header("Authorization"), QByteArray("Bearer ") + kSecret);
        EXPECT_FALSE(request.header("X-Pin-Proof"));
        EXPECT_FALSE(request.header("X-Pin-Grant"));
    }
}

} // namespace
} // namespace calls::test
