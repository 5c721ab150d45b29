// The chat preparation before a link code shows: the chat engine's step decides, and only a lost
// request key is let pass of the request-key sync's failures.

#include "device_link_wiring.h"
#include "features/contact_requests/domain/request_greeting_failure.h"
#include "settle.h"

#include <gtest/gtest.h>
#include <optional>
#include <stdexcept>

namespace {

using contact_requests::RequestGreetingFailure;

TEST(DeviceLinkChatPreparation, TheChatsDecideAndOnlyALostRequestKeyIsLetPass)
{
    const struct
    {
        const char *why;
        bool chatsReady;
        std::optional<RequestGreetingFailure> syncFailure;
        bool synced;
        const char *outcome;
    } cases[] = {
        {"all ready", true, std::nullopt, true, "true"},
        {"a chat upload failed: no key sync", false, std::nullopt, false, "false"},
        {"the account lost its request key", true, RequestGreetingFailure("lost", true), true,
            "true"},
        {"the request keys could not be read", true, RequestGreetingFailure("broken", false), true,
            "failed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        bool synced = false;
        const auto outcome = testing_support::settle(
            app::prepareForLink([&]() -> QCoro::Task<bool> { co_return c.chatsReady; },
                [&]() -> QCoro::Task<void> {
                    synced = true;
                    if (c.syncFailure)
                        throw *c.syncFailure;
                    co_return;
                }));
        EXPECT_EQ(synced, c.synced);
        const std::string got = outcome.succeeded()        ? (*outcome.value ? "true" : "false")
            : outcome.failedWith<RequestGreetingFailure>() ? "failed"
                                                           : "other";
        EXPECT_EQ(got, c.outcome);
    }
}

} // namespace
