#include "core/diagnostics/client_diagnostics.h"
#include "core/network/http_client_provider.h"
#include "core/notifications/push_registration.h"
#include "core/state/container.h"

#include <gtest/gtest.h>

TEST(PushRegistration, IsSwitchedOffAndItsObserverTouchesNothing)
{
    core::state::Container container;
    EXPECT_FALSE(*container.read(core::pushRegistrationEnabledProvider));
    EXPECT_TRUE(container.read(core::pushRegistrationObserverProvider));
    // No client to send a token with, no diagnostics to report a push failure to.
    EXPECT_FALSE(container.exists(core::httpClientProvider));
    EXPECT_FALSE(container.exists(core::clientDiagnosticsProvider));
}
