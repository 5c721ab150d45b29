// The call permission reminder, dialog and start-up prompt as the program places them: under the
// home's bar, in the settings' calls section, and around the home.
#include "app_fixture.h"
#include "features/calls/permissions/call_permissions_gateway.h"
#include "root_controller.h"
#include "root_frame.h"

#include <qcoro/qcorotimer.h>

using app_testing::AppFixture;
using app_testing::kRootFrame;
using app_testing::QmlScene;

namespace {

// The dialog is a popup, not an item: its close button stands for it.
bool dialogShown(QmlScene &scene)
{
    return shown(scene, "callPermissionsClose");
}

// A host that can check and finds one permission denied.
class DeniedPermission final : public calls::CallPermissionsGateway
{
public:
    DeniedPermission()
        : CallPermissionsGateway(nullptr)
    { }
    QCoro::Task<calls::CallPermissions> check() override
    {
        co_await QCoro::sleepFor(std::chrono::milliseconds(0));
        calls::CallPermissions answer;
        answer.supported = true;
        answer.states = {{calls::CallPermission::notifications, false}};
        co_return answer;
    }
    QCoro::Task<void> markPromptShown() override
    {
        ++promptsMarked;
        co_return;
    }
    int promptsMarked = 0;
};

class CallPermissionsAppTest : public AppFixture
{
protected:
    void openSettings(QmlScene &scene)
    {
        scene.click(scene.item("openSettings"));
        ASSERT_TRUE(spinUntil([&] {
            return shown(scene, "settingsScreen")
                && !scene.item("navigator")->property("busy").toBool();
        }));
    }
};

TEST_F(CallPermissionsAppTest, ThisPlatformNeitherRemindsNorPrompts)
{
    storeAccount(true);
    app::RootController controller(container());
    QmlScene scene(kRootFrame, {480, 720}, {{"controller", QVariant::fromValue(&controller)}});
    ASSERT_TRUE(spinUntil([&] { return shown(scene, "contactsScreen"); }));
    ASSERT_TRUE(scene.item("callPermissionsNotice")) << "the home fills its slot";
    spinUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_FALSE(shown(scene, "callPermissionsNoticeSlot"));
    EXPECT_FALSE(dialogShown(scene));

    openSettings(scene);
    ASSERT_TRUE(scene.item("callPermissionsEntry"));
    EXPECT_FALSE(shown(scene, "callPermissionsEntry"));
}

TEST_F(CallPermissionsAppTest, AHostThatFindsAPermissionMissingPromptsOnceAndReminds)
{
    storeAccount(true);
    auto host = std::make_shared<DeniedPermission>();
    container().overrideWithValue<calls::CallPermissionsGateway>(
        calls::callPermissionsGatewayProvider, host);
    app::RootController controller(container());
    QmlScene scene(kRootFrame, {480, 720}, {{"controller", QVariant::fromValue(&controller)}});
    ASSERT_TRUE(spinUntil([&] { return shown(scene, "contactsScreen"); }));

    // The prompt opens the dialog on its own, once.
    ASSERT_TRUE(spinUntil([&] { return dialogShown(scene); }));
    EXPECT_EQ(host->promptsMarked, 1);
    scene.screenshot("call_permissions_prompt_over_home");
    scene.click(scene.item("callPermissionsClose"));
    ASSERT_TRUE(spinUntil([&] { return !dialogShown(scene); }));
    ASSERT_TRUE(spinUntil([&] { return shown(scene, "callPermissionsNoticeSlot"); }));
    scene.screenshot("call_permissions_notice_on_home");

    // The settings keep their own reminder, which opens the dialog too.
    openSettings(scene);
    ASSERT_TRUE(spinUntil([&] { return shown(scene, "callPermissionsEntry"); }));
    // Below the fold of the settings page: tapped without scrolling to it.
    auto *entry = scene.item("callPermissionsEntry")->property("item").value<QQuickItem *>();
    ASSERT_TRUE(entry);
    QMetaObject::invokeMethod(entry, "clicked");
    ASSERT_TRUE(spinUntil([&] { return dialogShown(scene); }));
    EXPECT_EQ(host->promptsMarked, 1) << "the prompt does not come back";
}

// With no pointer: Tab reaches the settings' reminder, which draws the ring and opens the dialog
// with Enter, the keypad's Enter and Space alike.
TEST_F(CallPermissionsAppTest, TabReachesTheSettingsReminderWhichOpensTheDialogWithEnter)
{
    storeAccount(true);
    auto host = std::make_shared<DeniedPermission>();
    container().overrideWithValue<calls::CallPermissionsGateway>(
        calls::callPermissionsGatewayProvider, host);
    app::RootController controller(container());
    QmlScene scene(kRootFrame, {600, 2600}, {{"controller", QVariant::fromValue(&controller)}});
    scene.window().requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&scene.window()));
    ASSERT_TRUE(spinUntil([&] { return dialogShown(scene); })) << "the start-up prompt";
    scene.click(scene.item("callPermissionsClose"));
    ASSERT_TRUE(spinUntil([&] { return !dialogShown(scene); }));
    openSettings(scene);
    ASSERT_TRUE(spinUntil([&] { return shown(scene, "callPermissionsEntry"); }));
    auto *entry = scene.item("callPermissionsEntry")->property("item").value<QQuickItem *>();
    ASSERT_TRUE(entry);
    auto *ring = entry->findChild<QQuickItem *>("focusRing", Qt::FindDirectChildrenOnly);
    ASSERT_TRUE(ring);
    EXPECT_FALSE(ring->isVisible());
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space}) {
        SCOPED_TRACE(key);
        for (int tab = 0; tab < 40 && !entry->hasActiveFocus(); ++tab)
            scene.press(Qt::Key_Tab);
        ASSERT_TRUE(entry->hasActiveFocus()) << "Tab never reached it";
        EXPECT_TRUE(ring->isVisible());
        if (key == Qt::Key_Return)
            scene.screenshot("settings_call_permissions_focused");
        scene.press(key);
        ASSERT_TRUE(spinUntil([&] { return dialogShown(scene); }));
        scene.click(scene.item("callPermissionsClose"));
        ASSERT_TRUE(spinUntil([&] { return !dialogShown(scene); }));
    }
}

} // namespace
