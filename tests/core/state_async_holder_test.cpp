/*
 * Checks that coroutines waiting on an AsyncHolder end with ContainerClosed once the container is
 * gone, whatever the build does later. One waiter goes through the container with settledValue,
 * the other awaits the holder directly, and both are pending when the container goes. Three late
 * outcomes are crossed with two ways of ending, which makes six runs.
 */
#include "core/state/async_holder.h"
#include "settle.h"

#include <gtest/gtest.h>
#include <memory>

using namespace core::state;

namespace {

using IntHolder = AsyncHolder<int>;

// A waiter on a holder whose container is destroyed, or closed in place as the program's root
// container is at exit, while the holder still loads: the build that fills the holder may still
// run (it keeps the holder) and settle it afterwards.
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
    for (const bool inPlace : {false, true})
        for (const auto &c : cases) {
            SCOPED_TRACE(c.why);
            SCOPED_TRACE(inPlace ? "closed in place" : "destroyed");
            int builds = 0;
            int disposed = 0;
            std::shared_ptr<IntHolder> building;
            const Provider<IntHolder> provider {"waited",
                [&](Ref &ref) {
                    ++builds;
                    auto holder = std::make_shared<IntHolder>();
                    // Retiring the holder ends its waiters. Without it, the run whose build never
                    // ends would leave the direct waiter suspended, as nothing else settles the
                    // holder.
                    ref.onDispose([holder, &disposed] {
                        holder->retire();
                        ++disposed;
                    });
                    // Kept outside the container, as a running build would keep it, so that it can
                    // be settled later.
                    building = holder;
                    return holder;
                },
                /*keepAlive=*/true};
            auto container = std::make_unique<Container>();
            // Must come before the direct waiter: this call runs the factory, which fills
            // `building`.
            auto throughContainer = settledValue(*container, provider);
            // The holder is passed as a parameter because this temporary lambda is gone when the
            // coroutine resumes.
            auto direct
                = [](std::shared_ptr<IntHolder> holder) -> QCoro::Task<std::shared_ptr<int>> {
                co_return co_await holder->value();
            }(building);
            if (inPlace)
                container->close();
            else
                container.reset();
            // Settles an already retired holder; a late 7 or a late failure must not replace
            // ContainerClosed.
            c.lateBuild(*building);
            const auto first = settle(std::move(throughContainer), std::chrono::seconds(2));
            EXPECT_FALSE(first.timedOut);
            EXPECT_TRUE(first.failedWith<ContainerClosed>());
            const auto second = settle(std::move(direct), std::chrono::seconds(2));
            EXPECT_FALSE(second.timedOut);
            EXPECT_TRUE(second.failedWith<ContainerClosed>());
            EXPECT_EQ(builds, 1) << "nothing was built again in the container that went";
            if (inPlace) {
                EXPECT_EQ(container->read(provider), building) << "what was built stays readable";
                const Provider<int> later {"later", [](Ref &) { return std::make_shared<int>(1); }};
                EXPECT_THROW(container->read(later), ContainerClosed) << "nothing is built anew";
                // On a closed container both calls must pass without an exception and without a
                // rebuild.
                container->invalidate(provider);
                container->notifyChanged(provider);
                container.reset();
                EXPECT_EQ(builds, 1);
            }
            EXPECT_EQ(disposed, 1) << "disposed once, also when destroyed after closing";
        }
}

} // namespace
