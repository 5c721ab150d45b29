// The program's own assembly: after the installs App runs at start, every hook and step through
// which one area reaches another is filled, except the few that wait for an area not built yet.
// An empty slot is a silent no-op in the program, so this is where a missing step shows.

#include "app_fixture.h"
#include "app_scope.h"
#include "app_wiring.h"
#include "call_wiring.h"
#include "core/diagnostics/client_diagnostics.h"
#include "core/session/account_cleanup_steps.h"
#include "core/state/container.h"
#include "features/calls/controller/call_providers.h"
#include "features/calls/group/screens/group_call_screen_port.h"
#include "features/chats/application/chat_alerts.h"
#include "features/chats/application/chat_controller.h"
#include "features/chats/application/chat_controllers.h"
#include "features/chats/application/chat_inbox.h"
#include "features/chats/application/chat_providers.h"
#include "features/chats/data/chat_history.h"
#include "features/chats/data/chat_state_sharing.h"
#include "features/contacts/application/contact_actions.h"
#include "features/devices/application/devices_providers.h"
#include "features/history/application/pin_access.h"
#include "features/pin/application/pin_configuration_service.h"
#include "features/pin/application/pin_history_hooks.h"
#include "features/pin/application/pin_management_hooks.h"
#include "features/pin/legacy/legacy_pin_history.h"
#include "features/pin/presentation/pin_gate_services.h"
#include "features/pin/presentation/pin_legacy_gate.h"
#include "features/service_chat/application/service_chat_providers.h"
#include "features/settings/application/settings_providers.h"
#include "start_up.h"

#include <QObject>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// Slots whose area has not landed yet; this list shrinks to nothing as they do.
const std::set<std::string> kWaiting {};

// Entry points the program never reaches on this platform, with the reason. Each is a whole
// road of its own, tested where it lives; nothing here may leave a hook of the running program
// empty.
const std::map<std::string, std::string> kUnreachedHere {
    {"backgroundCallNotificationAction",
        "a call notification's button pressed while no program runs: desktop notifications act "
        "only through the running program, which handles them as a tap"},
    {"serviceChatBackgroundPush",
        "a push delivered while no program runs: there is no background push on this platform; "
        "the running program reads the same notices through its event connection"},
};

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
static_assert(sizeof(chats::InboxHooks) == 33 * kSlot);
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

// The program's own value in place of a stand-in that gives an empty hook, none, or refuses as
// not installed. Without an account the program's own may refuse too, with its own failure.
template <class T> bool replaced(core::state::Container &c, const core::state::Provider<T> &p)
{
    try {
        const auto value = c.read(p);
        if constexpr (requires(const T &held) { static_cast<bool>(held); })
            return value && static_cast<bool>(*value);
        else
            return value != nullptr;
    } catch (const std::logic_error &) {
        return false;
    } catch (const std::exception &) {
        return true;
    }
}

// Providers whose own factory is such a stand-in; those with slots of their own are walked by
// slotsOf.
std::vector<std::pair<std::string, bool>> replacedProviders(core::state::Container &c)
{
    return {
        {"chatHistoryProvider", replaced(c, chats::chatHistoryProvider)},
        {"chatStateSharingProvider", replaced(c, chats::chatStateSharingProvider)},
        {"chatPhotoRuntimeProvider", replaced(c, chats::chatPhotoRuntimeProvider)},
        {"pinLocalRecordsProvider", replaced(c, history::pinLocalRecordsProvider)},
        {"pinHistoryOpenerProvider", replaced(c, pin::pinHistoryOpenerProvider)},
        {"pinHistoryBindingProvider", replaced(c, pin::pinHistoryBindingProvider)},
        {"pinLegacyHistoryProvider", replaced(c, pin::pinLegacyHistoryProvider)},
        {"pinLegacyRouteProvider", replaced(c, pin::pinLegacyRouteProvider)},
        {"pinUnprotectedOpenProvider", replaced(c, pin::pinUnprotectedOpenProvider)},
        {"pinUnprotectedMoveProvider", replaced(c, pin::pinUnprotectedMoveProvider)},
        {"pinUnprotectedOpenerProvider", replaced(c, pin::pinUnprotectedOpenerProvider)},
        {"callIdentityProvider", replaced(c, calls::callIdentityProvider)},
        {"callPeerNameProvider", replaced(c, calls::callPeerNameProvider)},
        {"groupCallScreenPortProvider", replaced(c, calls::groupCallScreenPortProvider)},
        {"serviceChatAccess::deviceSecretNow",
            bool(c.read(service_chat::serviceChatAccessProvider)->deviceSecretNow)},
    };
}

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

// The start as the program runs it, less the window and the outside world (keychain, server,
// host channels): what vesk_app_start installs (the development server's client, none in this
// build; the wiring) and what AppStart::startApp adds (the start-up values, the call
// controller). Every slot and every stand-in provider is the program's own afterwards; so are
// the hooks a history binding and the chat controllers' host hand out.
class AppWholeStart : public app_testing::AppFixture
{
protected:
    void SetUp() override
    {
        realHistoryKey = true; // the program's own key holder, not the fixture's
        AppFixture::SetUp();
    }
};

TEST_F(AppWholeStart, LeavesNoHookEmpty)
{
    core::state::Container &c = container();
    app::applyDevelopmentServer(c);
    app::installAppWiring(c);
    app::installStartUpValues(c, {settings::AppSettings {}, quietDiagnostics()});
    QObject owner;
    app::startCallController(c, &owner);

    for (const auto &slot : slotsOf(c)) {
        SCOPED_TRACE(slot.name);
        if (!kFilledByTheInbox.count(slot.name) && !kWaiting.count(slot.name)) {
            EXPECT_TRUE(slot.filled) << "the program leaves this step empty";
        }
    }
    for (const auto &[name, filled] : replacedProviders(c)) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(filled) << "the program keeps the stand-in";
    }
    const auto binding = (*c.read(pin::pinHistoryBindingProvider))("anna.k");
    ASSERT_TRUE(binding);
    EXPECT_TRUE(binding->wrapForRevision);
    EXPECT_TRUE(binding->checkUnder);
    EXPECT_TRUE(binding->exportKey);
    const auto host = c.read(chats::chatControllerHostProvider);
    // Its service and previews' refresh are the chat area's own, filled where it builds a
    // controller.
    EXPECT_TRUE(host->capture);
    EXPECT_TRUE(host->clearNotifications);
    EXPECT_TRUE(host->onScreen);
    EXPECT_TRUE(host->checkInbox);
    EXPECT_TRUE(host->sendReadReceipts);
    EXPECT_TRUE(host->reportReadFailure);
    const auto lock = c.read(chats::chatSessionLockProvider);
    EXPECT_TRUE(lock->locked);
    EXPECT_TRUE(lock->onChange);
    for (const auto &[name, reason] : kUnreachedHere)
        EXPECT_FALSE(reason.empty()) << name;
}
