// NotificationsApi against the stand-in server.
#include "account_side_fixture.h"
#include "api/operations/notifications_api.h"

using namespace api;
using namespace api::test;

namespace {

using NotificationsApiTest = AccountSideTest;

// Only messages is set, yet the expected body names all three flags, since the unset ones go out
// as false.
TEST_F(NotificationsApiTest, RegisterPushDeviceWritesOnlyTheFlagsItWasGiven)
{
    const auto alice = signUp("alice");
    const NotificationsApi api(client(), standardSerializers());
    // token and platform are set along with the one flag; the other two flags are left to the
    // builder's defaults.
    const auto registration = make<PushRegistration>([](auto &b) {
        b.set(&PushRegistration::token, std::string("tok"))
            .set(&PushRegistration::platform, std::string("apns"));
        b.set(&PushRegistration::messages, true);
    });
    run({{"registerPushDevice",
        [&] { EXPECT_TRUE(answer(api.registerPushDevice(registration, alice.auth())).ok); },
        [&] {
            // The body is compared as parsed JSON, so this pins which members are sent and their
            // values, not their order in the text.
            return Seen {"PUT", "/api/v1/notifications/push", {},
                json(R"({"token":"tok","platform":"apns","supportsBackgroundCalls":false,)"
                     R"("messages":true,"supportsServiceChat":false})"),
                alice.secret};
        }}});
}

} // namespace
