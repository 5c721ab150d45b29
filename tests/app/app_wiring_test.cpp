// The program's own assembly: after the installs App runs at start, every hook and step through
// which one area reaches another is filled, except the few that wait for an area not built yet.
// An empty slot is a silent no-op in the program, so this is where a missing step shows.

#include "app_wiring.h"
#include "core/session/account_cleanup_steps.h"
#include "core/state/container.h"
#include "features/chats/application/chat_alerts.h"
#include "features/chats/application/chat_inbox.h"
#include "features/chats/application/chat_providers.h"
#include "features/contacts/application/contact_actions.h"
#include "features/devices/application/devices_providers.h"
#include "features/pin/application/pin_management_hooks.h"
#include "features/pin/presentation/pin_gate_services.h"

#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

namespace {

// Slots whose area has not landed yet; this list shrinks to nothing as they do.
const std::set<std::string> kWaiting {};

// Filled by the chat area itself when it builds the inbox from these hooks.
const std::set<std::string> kFilledByTheInbox {
    "InboxHooks::service",
    "InboxHooks::publishUnread",
    "InboxHooks::publishMuted",
    "InboxHooks::publishRequestCount",
};

// Every member of these structs is a std::function of the same size; a new member changes the
// size and stops the build here until it is listed below.
constexpr std::size_t kSlot = sizeof(std::function<void()>);
static_assert(sizeof(core::session::AccountCleanupSteps) == 12 * kSlot);
static_assert(sizeof(chats::InboxHooks) == 32 * kSlot);
static_assert(sizeof(contacts::ContactRemovalSteps) == 2 * kSlot);

struct Slot
{
    std::string name;
    bool filled;
};

#define VESK_SLOT(owner, object, member)                                                           \
    Slot                                                                                           \
    {                                                                                              \
#owner "::" #member, bool((object).member)                                                 \
    }

std::vector<Slot> slotsOf(core::state::Container &c)
{
    const auto steps = c.read(core::session::accountCleanupStepsProvider);
    const auto hooks = c.read(chats::chatInboxHooksProvider);
    const auto removal = c.read(contacts::contactRemovalStepsProvider);
    const auto &s = *steps;
    const auto &h = *hooks;
    const auto &r = *removal;
    return {
        VESK_SLOT(AccountCleanupSteps, s, pinIdentity),
        VESK_SLOT(AccountCleanupSteps, s, lockPinSession),
        VESK_SLOT(AccountCleanupSteps, s, stopChats),
        VESK_SLOT(AccountCleanupSteps, s, eraseSecurityNotices),
        VESK_SLOT(AccountCleanupSteps, s, clearCallKeys),
        VESK_SLOT(AccountCleanupSteps, s, hangUpCall),
        VESK_SLOT(AccountCleanupSteps, s, clearPinScopes),
        VESK_SLOT(AccountCleanupSteps, s, deletePhotoCache),
        VESK_SLOT(AccountCleanupSteps, s, deleteChatVault),
        VESK_SLOT(AccountCleanupSteps, s, requestHistoryReset),
        VESK_SLOT(AccountCleanupSteps, s, dropNotificationPayload),
        VESK_SLOT(AccountCleanupSteps, s, rebuildAccountHolders),
        VESK_SLOT(InboxHooks, h, service),
        VESK_SLOT(InboxHooks, h, account),
        VESK_SLOT(InboxHooks, h, setNotificationAccount),
        VESK_SLOT(InboxHooks, h, requestPermission),
        VESK_SLOT(InboxHooks, h, pushes),
        VESK_SLOT(InboxHooks, h, notify),
        VESK_SLOT(InboxHooks, h, messageNotifications),
        VESK_SLOT(InboxHooks, h, sendReadReceipts),
        VESK_SLOT(InboxHooks, h, callEvent),
        VESK_SLOT(InboxHooks, h, typing),
        VESK_SLOT(InboxHooks, h, receipts),
        VESK_SLOT(InboxHooks, h, security),
        VESK_SLOT(InboxHooks, h, serviceChat),
        VESK_SLOT(InboxHooks, h, securityPush),
        VESK_SLOT(InboxHooks, h, callPush),
        VESK_SLOT(InboxHooks, h, capture),
        VESK_SLOT(InboxHooks, h, dismiss),
        VESK_SLOT(InboxHooks, h, clear),
        VESK_SLOT(InboxHooks, h, incomingRequests),
        VESK_SLOT(InboxHooks, h, requestNotifications),
        VESK_SLOT(InboxHooks, h, notifyRequest),
        VESK_SLOT(InboxHooks, h, emergencyAlerts),
        VESK_SLOT(InboxHooks, h, emergencyNotifications),
        VESK_SLOT(InboxHooks, h, notifyEmergency),
        VESK_SLOT(InboxHooks, h, reloadRequests),
        VESK_SLOT(InboxHooks, h, reconcileRequests),
        VESK_SLOT(InboxHooks, h, publishUnread),
        VESK_SLOT(InboxHooks, h, publishMuted),
        VESK_SLOT(InboxHooks, h, publishRequestCount),
        VESK_SLOT(InboxHooks, h, resetLists),
        VESK_SLOT(InboxHooks, h, contactsUpdated),
        VESK_SLOT(InboxHooks, h, passFailed),
        VESK_SLOT(ContactRemovalSteps, r, removeCallKey),
        VESK_SLOT(ContactRemovalSteps, r, pausePeer),
        {"pinAlertMaterialProvider", bool(*c.read(pin::pinAlertMaterialProvider))},
        {"pinPanicPreparerProvider", bool(*c.read(pin::pinPanicPreparerProvider))},
        {"chatEmergencyRuntimeProvider", bool(*c.read(chats::chatEmergencyRuntimeProvider))},
        {"chatAlertsProvider", bool(c.read(chats::chatAlertsProvider)->remove)},
        {"deviceLinkChatPreparationProvider",
            bool(*c.read(devices::deviceLinkChatPreparationProvider))},
    };
}

} // namespace

TEST(AppWiring, FillsEverySlotButThoseWaitingForAnAreaNotBuilt)
{
    core::state::Container c;
    app::installAppWiring(c);
    std::set<std::string> waiting;
    for (const auto &slot : slotsOf(c)) {
        SCOPED_TRACE(slot.name);
        if (kFilledByTheInbox.count(slot.name))
            continue;
        if (kWaiting.count(slot.name)) {
            // A slot filled at last leaves the list with it.
            EXPECT_FALSE(slot.filled) << "filled now: take it off the waiting list";
            continue;
        }
        EXPECT_TRUE(slot.filled) << "the program leaves this step empty";
    }
}
