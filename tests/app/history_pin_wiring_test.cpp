#include "core/session/pin_protocol_failure.h"
#include "core/state/container.h"
#include "core/storage/memory_key_value_store.h"
#include "features/history/application/pin_access.h"
#include "features/pin/application/pin_providers.h"
#include "features/pin/data/pin_local_index.h"
#include "history_pin_wiring.h"
#include "settle.h"

#include <gtest/gtest.h>

using testing_support::settle;

namespace {

const char kDevice[] = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";

core::SecretBytes bytesOf(std::uint8_t fill)
{
    return core::SecretBytes(std::vector<std::uint8_t>(32, fill));
}

std::optional<core::SecretBytes> some(std::uint8_t fill)
{
    return bytesOf(fill);
}

} // namespace

// The history sees the PIN lock's session as it is, through copies of its own, and its lock
// reaches the PIN lock.
TEST(HistoryPinWiring, TheHistorySeesThePinSessionAndItsLock)
{
    core::state::Container container;
    app::installHistoryPinAccess(container);
    std::shared_ptr<history::PinSessionAccess> seen;
    const auto subscription
        = container.listen<history::PinSessionAccess>(history::historyPinSessionProvider,
            [&](std::shared_ptr<history::PinSessionAccess> value) { seen = std::move(value); });
    seen = container.read(history::historyPinSessionProvider);
    EXPECT_EQ(seen->sessionId(), 0u);
    EXPECT_FALSE(seen->accountId());
    EXPECT_FALSE(seen->localPinKeyFor("a1"));

    const auto controller = container.read(pin::pinSessionProvider);
    controller->unlock("a1", some(1), some(2));
    ASSERT_EQ(seen->accountId(), std::optional<std::string>("a1"));
    const auto first = seen->sessionId();
    EXPECT_NE(first, 0u);
    EXPECT_EQ(seen->pinProofFor("a1"), some(1));
    EXPECT_EQ(seen->localPinKeyFor("a1"), some(2));
    EXPECT_FALSE(seen->pinGrantFor("a1")); // no protocol lease in this session
    EXPECT_FALSE(seen->leaseValid());
    EXPECT_FALSE(seen->pinProofFor("a2")); // another account's session gives nothing

    // A copy handed out is the caller's own: wiping it leaves the session's intact.
    auto copy = seen->localPinKeyFor("a1");
    copy->clear();
    EXPECT_EQ(seen->localPinKeyFor("a1"), some(2));

    // A view kept past the session's end refuses as an expired session, not with stale keys.
    const auto kept = seen;
    seen->lock();
    EXPECT_FALSE(controller->session());
    EXPECT_EQ(seen->sessionId(), 0u);
    try {
        (void)kept->pinProofFor("a1");
        ADD_FAILURE() << "an ended session still gave its proof";
    } catch (const core::session::PinProtocolFailure &failure) {
        EXPECT_EQ(failure.code(), "sessionExpired");
    }

    // A new session never takes the number of the one before.
    controller->unlock("a1", some(3), some(4));
    EXPECT_NE(seen->sessionId(), first);
    EXPECT_NE(seen->sessionId(), 0u);
    EXPECT_EQ(seen->localPinKeyFor("a1"), some(4));
}

// The history's clean-up scopes land in the PIN lock's own index, which log-out clears.
TEST(HistoryPinWiring, TheHistoryRemembersScopesInThePinIndex)
{
    core::state::Container container;
    app::installHistoryPinAccess(container);
    const auto store = std::make_shared<core::MemoryKeyValueStore>();
    const auto factory = container.read(history::pinLocalRecordsProvider);
    ASSERT_TRUE(*factory);
    const auto records = (*factory)("a1", store);
    EXPECT_EQ(settle(records->protectedByPin("a1")).value, false);
    ASSERT_TRUE(settle(records->rememberScope({"a1", kDevice, 7, "c1"})).succeeded());
    ASSERT_TRUE(settle(records->rememberScope({"a1", kDevice, 7, "c1"})).succeeded());
    pin::PinLocalIndex index("a1", store);
    const auto entries = settle(index.entries());
    ASSERT_TRUE(entries.succeeded());
    EXPECT_EQ(*entries.value, std::vector<std::string>({std::string(kDevice) + "/7"}));
}
