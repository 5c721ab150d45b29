/*
 * Feeds the inbox's alert list and a readiness counter to the rest of the program through state
 * providers. A build of the feed watches the inbox holder: a settled holder is read at once, a
 * loading one is awaited in a detached task that fills the feed later. After that the inbox's
 * listener passes new lists to the feed and notifies its watchers. The build, the task and the
 * listener share one FeedWatch, so disposing the build silences the other two.
 */
#include "features/emergency/application/emergency_providers.h"

#include "core/diagnostics/global_diagnostics.h"
#include "core/storage/key_value_store_provider.h"
#include "features/pin/application/pin_providers.h"

namespace emergency {

using core::state::Provider;
using core::state::Ref;

const Provider<core::KeyValueStore> emergencyStorageProvider {
    "emergencyStorage", [](Ref &ref) { return ref.watch(core::secureKeyValueStoreProvider); }};

// Kept between readers: the inbox remembers its cursor and its last failure from one check to
// the next.
const Provider<EmergencyInboxHolder> emergencyInboxProvider {"emergencyInbox",
    [](Ref &) {
        // The holder begins with a value, and that value is a null inbox: settledInbox returns it
        // as nullptr and attach shows it as an empty list.
        return std::make_shared<EmergencyInboxHolder>(
            EmergencyInboxHolder::State(std::shared_ptr<EmergencyAlerts>()));
    },
    /*keepAlive=*/true};

namespace {

// What one build of the feed follows; `alive` ends with the build.
struct FeedWatch
{
    bool alive = true;
    std::shared_ptr<EmergencyAlerts> inbox;
    // Handle returned by listen and passed back to unlisten; it has a meaning only while inbox is
    // set.
    std::uint64_t listener = 0;
};

// Takes the inbox's list and follows its changes; nullptr is an empty list.
void attach(core::state::Container *container, std::shared_ptr<EmergencyAlerts> inbox,
    const std::shared_ptr<EmergencyAlertFeed> &feed, const std::shared_ptr<FeedWatch> &watch)
{
    feed->set(inbox ? inbox->current() : EmergencyAlertList());
    if (!inbox)
        return;
    watch->inbox = inbox;
    watch->listener = inbox->listen(
        [container, feed, weak = std::weak_ptr(watch)](const EmergencyAlertList &list) {
            // The watch is held weakly so that the inbox does not prolong a finished build, and a
            // list that arrives after disposal is dropped.
            const auto held = weak.lock();
            if (!held || !held->alive)
                return;
            // Set before the notification, so that a watcher reading the feed in response finds
            // the new list.
            feed->set(list);
            container->notifyChanged(emergencyAlertsProvider);
        });
}

std::shared_ptr<EmergencyAlerts> settledInbox(const EmergencyInboxHolder &holder)
{
    const auto &state = holder.state();
    return state.hasError() || !state.value() ? nullptr : *state.value();
}

QCoro::Task<void> follow(core::state::Container *container,
    std::shared_ptr<EmergencyInboxHolder> holder, std::shared_ptr<EmergencyAlertFeed> feed,
    std::shared_ptr<FeedWatch> watch)
{
    // A failed inbox shows as no alerts.
    try {
        auto waiting = holder->value();
        co_await std::move(waiting);
    } catch (...) { }
    // The build may have been disposed during the wait. Its onDispose has then already run, so a
    // listener added now would never be removed.
    if (!watch->alive)
        co_return;
    attach(container, settledInbox(*holder), feed, watch);
    // The feed was handed out while still without a list, so its readers must be told. The direct
    // path in the provider attaches before returning the feed and needs no notification.
    container->notifyChanged(emergencyAlertsProvider);
}

} // namespace

const Provider<EmergencyAlertFeed> emergencyAlertsProvider {
    "emergencyAlerts", [](Ref &ref) {
        const auto holder = ref.watch(emergencyInboxProvider);
        auto feed = std::make_shared<EmergencyAlertFeed>();
        auto watch = std::make_shared<FeedWatch>();
        ref.onDispose([watch] {
            watch->alive = false;
            if (const auto inbox = std::exchange(watch->inbox, nullptr))
                inbox->unlisten(watch->listener);
        });
        if (holder->state().isLoading())
            core::detach(follow(&ref.container(), holder, feed, watch));
        else
            attach(&ref.container(), settledInbox(*holder), feed, watch);
        return feed;
    }};

std::int64_t EmergencyReadinessChanges::changed()
{
    // The caller gets the old count: the first change returns 0 and leaves 1.
    const auto before = m_value++;
    if (m_container)
        m_container->notifyChanged(emergencyReadinessChangesProvider);
    return before;
}

const Provider<EmergencyReadinessChanges> emergencyReadinessChangesProvider {
    "emergencyReadinessChanges", [](Ref &ref) {
        // Watched only for its effect: a new session rebuilds this provider, and the count starts
        // over.
        ref.watch(pin::pinSessionProvider);
        return std::make_shared<EmergencyReadinessChanges>(&ref.container());
    }};

} // namespace emergency
