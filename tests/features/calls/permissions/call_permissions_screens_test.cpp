// The permission screens as drawn: the reminder on the home and in the settings, the dialog and
// the start-up prompt, at a narrow and a wide window and at the largest text size. The GUI test
// main fails a test on any QML warning.
#include "features/calls/permissions/call_permissions_dialog_model.h"
#include "features/calls/permissions/call_permissions_notice_model.h"
#include "features/calls/permissions/call_permissions_prompt_model.h"
#include "permissions_fakes.h"
#include "qml_scene.h"
#include "screen_looks.h"

#include <QQuickItem>
#include <QSignalSpy>
#include <gtest/gtest.h>

namespace calls::test {
namespace {

using P = CallPermission;

const QSize kNarrow {360, 640};
const QSize kWide {1024, 720};

QString text(QQuickItem *item)
{
    return item ? item->property("text").toString() : QStringLiteral("<missing>");
}

const char kNotices[] = R"(
import QtQuick
import QtQuick.Layouts
import Vesk.Presentation
import App.Calls
Rectangle {
    required property CallPermissionsNoticeModel home
    required property CallPermissionsNoticeModel settings
    required property real scale
    color: Theme.background
    Component.onCompleted: Theme.textScale = scale
    ColumnLayout {
        width: parent.width
        spacing: 8
        Rectangle { objectName: "bar"; Layout.fillWidth: true; implicitHeight: 48; color: Theme.surfaceVariant }
        CallPermissionsNotice { objectName: "homeNotice"; noticeModel: home; Layout.leftMargin: 8; Layout.rightMargin: 8 }
        Rectangle { objectName: "belowNotice"; Layout.fillWidth: true; implicitHeight: 48; color: Theme.surfaceVariant }
        CallPermissionsNotice { objectName: "settingsNotice"; noticeModel: settings }
    }
}
)";

TEST(CallPermissionsScreens, TheReminderShowsOnlyWhenCallsNeedAttention)
{
    for (const auto &look : kLooks) {
        SCOPED_TRACE(look.name);
        PermissionsFixture f;
        f.host->answer = needing(
            {{P::notifications, true}, {P::callChannel, false}, {P::lockScreen, std::nullopt}});
        CallPermissionsNoticeModel home(f.container, false);
        CallPermissionsNoticeModel settings(f.container, true);
        f.settleCheck();
        app_testing::QmlScene scene(kNotices, look.size,
            {{"home", QVariant::fromValue(&home)}, {"settings", QVariant::fromValue(&settings)},
                {"scale", look.textScale}});
        auto *homeNotice = scene.item("homeNotice");
        ASSERT_TRUE(homeNotice);
        EXPECT_TRUE(homeNotice->isVisible());
        EXPECT_EQ(text(scene.item("callPermissionsNoticeTitle")), "Разрешения для звонков");
        EXPECT_EQ(text(scene.item("callPermissionsNoticeSubtitle")),
            "Без разрешений входящие звонки могут не приходить");
        scene.screenshot(QStringLiteral("call_permissions_notice_%1").arg(look.name));

        // A tap asks for the dialog.
        QSignalSpy asked(homeNotice, SIGNAL(dialogRequested()));
        scene.click(homeNotice);
        EXPECT_EQ(asked.count(), 1);

        // This platform's answer: both hidden, and the home's notice takes no room.
        f.host->answer = {};
        f.container.read(callPermissionsProvider)->recheck();
        f.settleCheck();
        scene.settleLayout();
        EXPECT_FALSE(homeNotice->isVisible());
        EXPECT_FALSE(scene.item("settingsNotice")->isVisible());
        EXPECT_LE(scene.item("belowNotice")->y(), 48 + 2 * 8 + 1);
    }
}

const char kDialog[] = R"(
import QtQuick
import Vesk.Presentation
import App.Calls
Rectangle {
    id: root
    required property CallPermissionsDialogModel dialogModel
    required property real scale
    property var dialog: null
    color: Theme.background
    Component { id: form; CallPermissionsDialog {} }
    function show() {
        root.dialog = form.createObject(root, { dialogModel: root.dialogModel })
        root.dialog.open()
    }
    // Opened once the scene is in its window.
    Component.onCompleted: {
        Theme.textScale = scale
        Qt.callLater(root.show)
    }
}
)";

TEST(CallPermissionsScreens, TheDialogListsWhatIsMissingAndSaysWhenAllIsGranted)
{
    for (const auto &look : kLooks) {
        SCOPED_TRACE(look.name);
        PermissionsFixture f;
        f.host->answer = needing({{P::notifications, true}, {P::callChannel, false},
            {P::backgroundWindows, std::nullopt}});
        f.host->opens = false;
        CallPermissionsDialogModel model(f.container);
        app_testing::QmlScene scene(kDialog, look.size,
            {{"dialogModel", QVariant::fromValue(&model)}, {"scale", look.textScale}});
        f.settleCheck();
        scene.settleLayout();
        EXPECT_EQ(text(scene.item("dialogTitle")), "Разрешения для входящих звонков");
        EXPECT_TRUE(scene.item("callPermissionEntry0"));
        EXPECT_TRUE(scene.item("callPermissionEntry1"));
        EXPECT_FALSE(scene.item("callPermissionEntry2"));
        EXPECT_EQ(text(scene.item("callPermissionButton0")), "Разрешить");
        EXPECT_EQ(text(scene.item("callPermissionButton1")), "Проверить");
        EXPECT_TRUE(scene.item("callPermissionsDismiss")->isVisible());
        EXPECT_EQ(text(scene.item("callPermissionsClose")), "Позже");

        // The system settings cannot be opened: the dialog says what to do instead. (At the
        // largest text on a small window the button is scrolled to first, as a user would.)
        auto *allow = scene.item("callPermissionButton0");
        auto *content = scene.item("callPermissionsContent");
        ASSERT_TRUE(allow && content);
        const qreal below = allow->mapToItem(content, QPointF(0, allow->height())).y();
        if (below > content->height())
            content->setProperty(
                "contentY", content->property("contentY").toReal() + below - content->height());
        scene.click(allow);
        ASSERT_TRUE(spinUntil([&] { return !model.busy(); }));
        scene.settleLayout();
        EXPECT_EQ(f.host->opened, std::vector<P> {P::callChannel});
        EXPECT_TRUE(scene.item("callPermissionsError")->isVisible());
        scene.screenshot(QStringLiteral("call_permissions_dialog_%1").arg(look.name));

        // Back from the settings with everything granted.
        f.host->answer = needing({{P::notifications, true}, {P::callChannel, true}});
        f.container.read(callPermissionsProvider)->recheck();
        f.settleCheck();
        scene.settleLayout();
        EXPECT_TRUE(scene.item("callPermissionsAllGranted")->isVisible());
        EXPECT_FALSE(scene.item("callPermissionsExplanation")->isVisible());
        EXPECT_FALSE(scene.item("callPermissionsDismiss")->isVisible());
        EXPECT_FALSE(scene.item("callPermissionsError")->isVisible()) << "nothing left to fix";
        EXPECT_EQ(text(scene.item("callPermissionsClose")), "Готово");
        scene.screenshot(QStringLiteral("call_permissions_dialog_granted_%1").arg(look.name));

        scene.click(scene.item("callPermissionsClose"));
        EXPECT_TRUE(spinUntil([&] { return !scene.item("callPermissionsClose"); }))
            << "closing drops the dialog";
    }
}

TEST(CallPermissionsScreens, TheDialogDismissesTheRemindersAndCloses)
{
    PermissionsFixture f;
    f.host->answer = needing({{P::fullScreen, std::nullopt}});
    CallPermissionsDialogModel model(f.container);
    app_testing::QmlScene scene(
        kDialog, kNarrow, {{"dialogModel", QVariant::fromValue(&model)}, {"scale", 1.0}});
    f.settleCheck();
    scene.settleLayout();
    EXPECT_TRUE(scene.item("callPermissionsDismissHint")->isVisible());
    scene.click(scene.item("callPermissionsDismiss"));
    EXPECT_TRUE(spinUntil([&] { return !scene.item("callPermissionsClose"); }));
    EXPECT_EQ(f.host->dismissed, (std::vector<std::set<P>> {{P::fullScreen}}));
}

const char kPrompt[] = R"(
import QtQuick
import App.Calls
CallPermissionsStartupPrompt {
    id: prompt
    property int asked: 0
    onDialogRequested: asked++
    child: Rectangle { objectName: "homeStandIn"; color: "#E8EFEA" }
}
)";

TEST(CallPermissionsScreens, ThePromptWaitsUntilTheHomeIsUncoveredThenAsksOnce)
{
    PermissionsFixture f;
    f.host->answer = needing({{P::notifications, false}});
    CallPermissionsPromptModel model(f.container);
    app_testing::QmlScene scene(kPrompt, kNarrow,
        {{"promptModel", QVariant::fromValue(&model)}, {"covered", true}, {"promptEnabled", true}});
    f.settleCheck();
    auto *root = scene.root();
    ASSERT_TRUE(scene.item("homeStandIn"));
    spinUntil([] { return false; });
    EXPECT_EQ(root->property("asked").toInt(), 0) << "a page covers the home";

    root->setProperty("covered", false);
    EXPECT_TRUE(spinUntil([&] { return root->property("asked").toInt() == 1; }));
    EXPECT_EQ(f.host->promptsMarked, 1);
    root->setProperty("covered", true);
    root->setProperty("covered", false);
    f.container.read(callPermissionsProvider)->recheck();
    f.settleCheck();
    spinUntil([] { return false; });
    EXPECT_EQ(root->property("asked").toInt(), 1) << "once for the life of the home";
}

TEST(CallPermissionsScreens, ThisPlatformNeverPrompts)
{
    // The real gateway on a host that serves no permission channel.
    core::state::Container container;
    CallPermissionsPromptModel model(container);
    app_testing::QmlScene scene(kPrompt, kNarrow,
        {{"promptModel", QVariant::fromValue(&model)}, {"covered", false},
            {"promptEnabled", true}});
    const auto state = container.read(callPermissionsProvider);
    ASSERT_TRUE(spinUntil([&] { return state->answer().has_value(); }));
    EXPECT_FALSE(state->answer()->supported);
    spinUntil([] { return false; });
    EXPECT_EQ(scene.root()->property("asked").toInt(), 0);
    EXPECT_FALSE(model.handled());
}

} // namespace
} // namespace calls::test
