/*
 * Connects the areas of the program to each other by running their install functions on one
 * container, in a fixed order. Some of them set a shared hook and others wrap what they find
 * there, so moving a line can change what runs.
 */
#include "app_wiring.h"

#include "call_keys_wiring.h"
#include "call_wiring.h"
#include "chat_history_link.h"
#include "chat_screen_links.h"
#include "chat_wiring.h"
#include "contact_requests_link.h"
#include "device_link_wiring.h"
#include "emergency_alert_screens.h"
#include "emergency_alert_wiring.h"
#include "emergency_runtime_wiring.h"
#include "emergency_settings_wiring.h"
#include "features/history/application/history_providers.h"
#include "features/pin/application/pin_providers.h"
#include "features/pin/presentation/pin_gate_services.h"
#include "features/pin/presentation/pin_legacy_gate.h"
#include "features/service_chat/application/service_chat_cleanup.h"
#include "history_pin_wiring.h"
#include "photo_links.h"

namespace app {

void installAppWiring(core::state::Container &container)
{
    pin::installPinCleanupSteps(container);
    history::installHistoryCleanupSteps(container);
    service_chat::installServiceChatCleanupSteps(container);
    installChatHistoryLink(container);
    installContactRequestsLink(container);
    installDeviceLinks(container);
    installHistoryPinAccess(container);
    pin::installPinLegacyRoute(container);
    pin::installPinUnprotectedOpener(container);
    installEmergencyPanicPreparer(container);
    installPhotoLinks(container);
    installChatService(container);
    installEmergencyRuntime(container);
    // Wraps the stopChats step present at this moment. A later install that assigned the step
    // outright would drop the stop of the key preparation, and running the whole list twice would
    // wrap it twice.
    installCallKeys(container);
    installChatInbox(container);
    installChatControllers(container);
    installServiceChat(container);
    installCallController(container);
    installEmergencyAlerts(container);
    installEmergencyAlertScreens(container);
}

} // namespace app
