/*
 * Follows values in a Container from the first build through sharing and rebuilding to disposal.
 * Graph supplies two linked providers, whose build counters and disposal log show what the
 * container did. A subscription keeps a holder and what it watches alive, while a plain read keeps
 * it only until the event loop turns. That is why several tests hold a subscription they never
 * look at again.
 */
#include "core/state/container.h"

#include <QCoreApplication>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <vector>

using namespace core::state;

namespace {

// A small graph: `base` holds a counter that tests bump; `derived` watches it.
struct Graph
{
    int baseBuilds = 0;
    int derivedBuilds = 0;
    int base = 1;
    std::vector<std::string> disposed;

    // Both factories and their disposal callbacks hold `this`, so a Graph must not move and must
    // outlive the container; the tests declare it first.
    Provider<int> baseProvider {"base", [this](Ref &ref) {
                                    ++baseBuilds;
                                    ref.onDispose([this] { disposed.push_back("base"); });
                                    return std::make_shared<int>(base);
                                }};
    Provider<std::string> derivedProvider {
        "derived", [this](Ref &ref) {
            ++derivedBuilds;
            ref.onDispose([this] { disposed.push_back("derived"); });
            // Watching, unlike a plain read, ties this value to the base: when the base is
            // invalidated, this factory runs again.
            return std::make_shared<std::string>(
                "value " + std::to_string(*ref.watch(baseProvider)));
        }};
};

} // namespace

TEST(StateContainer, CreatesOnFirstUseAndSharesTheValue)
{
    Graph g;
    Container container;
    EXPECT_FALSE(container.exists(g.derivedProvider));
    auto subscription = container.listen<std::string>(g.derivedProvider, [](auto) {});
    EXPECT_EQ(*container.read(g.derivedProvider), "value 1");
    EXPECT_EQ(container.read(g.derivedProvider), container.read(g.derivedProvider));
    EXPECT_EQ(g.baseBuilds, 1);
    EXPECT_EQ(g.derivedBuilds, 1);
}

TEST(StateContainer, RebuildsWatchersWhenAWatchedHolderChanges)
{
    Graph g;
    Container container;
    std::vector<std::string> seen;
    auto subscription = container.listen<std::string>(
        g.derivedProvider, [&](auto value) { seen.push_back(*value); });
    g.base = 2;
    container.invalidate(g.baseProvider);
    // The listener hears the rebuilt value once. "value 1", built when the subscription began, is
    // not reported to it.
    EXPECT_EQ(seen, std::vector<std::string> {"value 2"});
    EXPECT_EQ(*container.read(g.derivedProvider), "value 2");
    // The old values were disposed before the new ones were built.
    EXPECT_EQ(g.disposed, (std::vector<std::string> {"base", "derived"}));
}

TEST(StateContainer, DisposesAHolderAndWhatItWatchedOnceNoOneWatches)
{
    Graph g;
    Container container;
    {
        auto subscription = container.listen<std::string>(g.derivedProvider, [](auto) {});
        EXPECT_TRUE(container.exists(g.baseProvider));
    }
    EXPECT_FALSE(container.exists(g.derivedProvider));
    EXPECT_FALSE(container.exists(g.baseProvider));
    // Dropping the subscription disposes the derived value first; only then is the base without a
    // watcher, and it follows.
    EXPECT_EQ(g.disposed, (std::vector<std::string> {"derived", "base"}));

    // Next use builds afresh.
    auto again = container.listen<std::string>(g.derivedProvider, [](auto) {});
    EXPECT_EQ(g.baseBuilds, 2);
}

TEST(StateContainer, AValueReadWithoutWatchingLivesUntilTheLoopTurns)
{
    Graph g;
    Container container;
    auto value = container.read(g.baseProvider);
    EXPECT_TRUE(container.exists(g.baseProvider));
    // Nobody watches the base, so this turn of the loop disposes it.
    QCoreApplication::processEvents();
    EXPECT_FALSE(container.exists(g.baseProvider));
    EXPECT_EQ(*value, 1); // the reader's copy is still good
}

TEST(StateContainer, KeepAliveHoldersStayWithoutWatchers)
{
    int builds = 0;
    Provider<int> kept {"kept", [&](Ref &) { return std::make_shared<int>(++builds); }, true};
    Container container;
    container.read(kept);
    QCoreApplication::processEvents();
    EXPECT_TRUE(container.exists(kept));
    // A second run of the factory would give 2, so the 1 shows that the value was kept.
    EXPECT_EQ(*container.read(kept), 1);
}

TEST(StateContainer, OverridesReplaceTheFactoryBeforeFirstUseOnly)
{
    Graph g;
    Container container;
    container.overrideWithValue(g.baseProvider, std::make_shared<int>(42));
    auto subscription = container.listen<std::string>(g.derivedProvider, [](auto) {});
    EXPECT_EQ(*container.read(g.derivedProvider), "value 42");
    // The derived value was built from 42 without the base factory running at all.
    EXPECT_EQ(g.baseBuilds, 0);
    // The base is in use by now, and an override at this point is refused.
    EXPECT_THROW(
        container.overrideWithValue(g.baseProvider, std::make_shared<int>(1)), std::logic_error);
}

TEST(StateContainer, AFailedBuildReachesTheReaderAndIsRetried)
{
    bool broken = true;
    Provider<int> flaky {"flaky", [&](Ref &) {
                             if (broken)
                                 throw std::runtime_error("not yet");
                             return std::make_shared<int>(7);
                         }};
    Container container;
    EXPECT_THROW(container.read(flaky), std::runtime_error);
    broken = false;
    // The failure is not remembered: the second read runs the factory again.
    EXPECT_EQ(*container.read(flaky), 7);
}

TEST(StateContainer, NotifiedChangesReachListenersAndRebuildWatchers)
{
    struct Counter
    {
        int value = 0;
    };
    Provider<Counter> counter {"counter", [](Ref &) { return std::make_shared<Counter>(); }};
    int derivedBuilds = 0;
    Provider<int> doubled {"doubled", [&](Ref &ref) {
                               ++derivedBuilds;
                               return std::make_shared<int>(ref.watch(counter)->value * 2);
                           }};
    Container container;
    int heard = 0;
    auto a = container.listen<Counter>(counter, [&](auto) { ++heard; });
    auto b = container.listen<int>(doubled, [](auto) {});
    // An in-place change goes unnoticed by the container; notifyChanged is what calls the listener
    // and rebuilds `doubled`.
    container.read(counter)->value = 5;
    container.notifyChanged(counter);
    EXPECT_EQ(heard, 1);
    EXPECT_EQ(*container.read(doubled), 10);
    // One build came with the subscription, giving 0 * 2, and one after the notification, giving 5
    // * 2 = 10.
    EXPECT_EQ(derivedBuilds, 2);
}

TEST(StateContainer, RefusesAHolderThatWatchesItself)
{
    // The factory reaches its own provider through this pointer, which must be set before the
    // first read runs it.
    Provider<int> *self = nullptr;
    Provider<int> loop {"loop", [&](Ref &ref) { return ref.watch(*self); }};
    self = &loop;
    Container container;
    // Unless refused, the watch would call the same factory again without end.
    EXPECT_THROW(container.read(loop), std::logic_error);
}
