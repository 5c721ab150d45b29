#include "core/state/async_holder.h"
#include "settle.h"

#include <gtest/gtest.h>
#include <memory>

using namespace core::state;

namespace {

using IntHolder = AsyncHolder<int>;

// A waiter on a holder whose container is destroyed while the holder still loads: the build
// that fills the holder may still run (it keeps the holder) and settle it afterwards.
TEST(AsyncHolder, WaitsEndWhenTheContainerGoesAndNeverReadItAgain)
{
    const struct
    {
        const char *why;
        // What the still-running build does once the container is gone.
        std::function<void(IntHolder &)> lateBuild;
    } cases[] = {
        {"the build never ends", [](IntHolder &) {}},
        {"the build fails afterwards",
            [](IntHolder &holder) {
                holder.settle(IntHolder::State::failed(
                    std::make_exception_ptr(std::runtime_error("account changed"))));
            }},
        {"the build succeeds afterwards",
            [](IntHolder &holder) { holder.settle(IntHolder::State(std::make_shared<int>(7))); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        int builds = 0;
        std::shared_ptr<IntHolder> building;
        const Provider<IntHolder> provider {"waited",
            [&](Ref &ref) {
                ++builds;
                auto holder = std::make_shared<IntHolder>();
                ref.onDispose([holder] { holder->retire(); });
                building = holder;
                return holder;
            },
            /*keepAlive=*/true};
        auto container = std::make_unique<Container>();
        auto throughContainer = settledValue(*container, provider);
        auto direct = [](std::shared_ptr<IntHolder> holder) -> QCoro::Task<std::shared_ptr<int>> {
            co_return co_await holder->value();
        }(building);
        container.reset();
        c.lateBuild(*building);
        const auto first = settle(std::move(throughContainer), std::chrono::seconds(2));
        EXPECT_FALSE(first.timedOut);
        EXPECT_TRUE(first.failedWith<ContainerClosed>());
        const auto second = settle(std::move(direct), std::chrono::seconds(2));
        EXPECT_FALSE(second.timedOut);
        EXPECT_TRUE(second.failedWith<ContainerClosed>());
        EXPECT_EQ(builds, 1) << "nothing was built again in the container that went";
    }
}

} // namespace
