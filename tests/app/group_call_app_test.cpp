// The group call screens in the real root view over a scripted group controller: the home's group
// call button opens the picker that starts the call, the call takes the window over the home,
// and a call that rings with no session shows only the banner, whose decline reaches the
// controller.
#include "../features/calls/screens/group_call_fakes.h"
#include "home_chat_pane.h"

#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(App_RootPlugin)
Q_IMPORT_QML_PLUGIN(App_ChatsPlugin)

namespace app::test {
namespace {

class GroupCallAppTest : public HomeChatPaneTest
{
protected:
    // The home as openHome makes it, with the scripted controller in place of the program's.
    void openScriptedHome(const api::test::TestAccount &me, QSize size)
    {
        auto &c = *container;
        assembleAccount(c, host, directory.path(), me, client(), true, keychain);
        installChatControllers(c);
        c.overrideWithValue<calls::GroupCallScreenPort>(calls::groupCallScreenPortProvider, port);
        const auto stored = *c.read(accounts::activeAccountProvider);
        accounts::SecureAccountStore store(keychain, keychain);
        ASSERT_TRUE(settle(store.save(stored)).succeeded());
        c.read(pin::pinSessionProvider)->unlock(me.id, std::nullopt, std::nullopt);
        root = std::make_unique<RootController>(c);
        scene = std::make_unique<app_testing::QmlScene>(app_testing::kRootFrame, size,
            QVariantMap {{"controller", QVariant::fromValue(root.get())}});
    }
    bool shows(const char *name)
    {
        return spinUntil([&] {
            auto *item = scene->item(name);
            return item && item->isVisible();
        });
    }

    std::shared_ptr<calls::test::FakeGroupPort> port
        = std::make_shared<calls::test::FakeGroupPort>();
};

TEST_F(GroupCallAppTest, TheHomesGroupCallButtonOpensThePickerThatStartsTheCall)
{
    const auto me = signUp("anna");
    const auto boris = signUp("boris");
    const auto vera = signUp("vera");
    befriend(me, boris);
    befriend(me, vera);
    openScriptedHome(me, QSize(1100, 700));
    ASSERT_TRUE(lineShown("contactLine-" + vera.id));
    auto *groupCall = scene->item("groupCall");
    ASSERT_TRUE(spinUntil([&] { return groupCall->isEnabled(); }));
    scene->click(groupCall);
    ASSERT_TRUE(shows(("groupCallPickerRow-" + boris.id).c_str()));
    scene->click(scene->item(("groupCallPickerRow-" + vera.id).c_str()));
    scene->click(scene->item(("groupCallPickerRow-" + boris.id).c_str()));
    scene->screenshot("group_call_picker_over_home");
    scene->click(scene->item("groupCallPickerCall"));
    ASSERT_EQ(port->started.size(), 1u);
    EXPECT_EQ(port->started[0].first, (std::vector<std::string> {vera.id, boris.id}));
    EXPECT_FALSE(port->started[0].second);
    EXPECT_TRUE(spinUntil([&] { return !scene->item("groupCallPicker"); }))
        << "the dialog goes once closed";
}

TEST_F(GroupCallAppTest, TheCallCoversTheHomeAndARingWithoutSessionOnlyShowsTheBanner)
{
    const auto pair = friends();
    openScriptedHome(pair.first, QSize(1100, 700));
    ASSERT_TRUE(lineShown("contactLine-" + pair.second.id));
    EXPECT_FALSE(scene->item("groupCallView")) << "no call, no view";
    EXPECT_FALSE(scene->item("groupCallBanner")->isVisible());

    port->ring("6a7b8c9d-0e1f-4a2b-8c3d-4e5f6a7b8c9d");
    ASSERT_TRUE(shows("groupCallBanner"));
    // The home below stays usable.
    EXPECT_TRUE(scene->item(("contactLine-" + pair.second.id).c_str())->isVisible());
    scene->click(scene->item("groupCallBannerDecline"));
    EXPECT_EQ(port->actions, std::vector<std::string> {"leave"});
    port->ring(std::nullopt);

    auto session = calls::test::groupSession(calls::CallPhase::active, {pair.second.id});
    session.participants[0] = pair.first.id;
    session.members[0].accountId = pair.first.id;
    port->set(session);
    ASSERT_TRUE(shows("groupCallView"));
    EXPECT_FALSE(scene->item("groupCallBanner")->isVisible());
    auto *tile = scene->item(("groupCallTile-" + pair.second.id).c_str());
    ASSERT_TRUE(tile);
    // The contact's name comes from the contact list when the session has none.
    auto *name = tile->findChild<QQuickItem *>("groupCallTileName");
    EXPECT_EQ(name->property("text").toString(), QString::fromStdString(pair.second.nickname));
    scene->screenshot("group_call_over_home");
    port->set(std::nullopt);
    EXPECT_TRUE(spinUntil([&] {
        auto *view = scene->item("groupCallView");
        return !view || !view->isVisible();
    }));
}

// The program's own controller behind the screens: a call started from the picker shows over
// the home and, with no media unit on this device, ends with the controller's text until closed.
TEST_F(GroupCallAppTest, APickedCallReachesTheProgramsControllerAndItsEndShowsUntilClosed)
{
    const auto me = signUp("anna");
    const auto boris = signUp("boris");
    const auto vera = signUp("vera");
    befriend(me, boris);
    befriend(me, vera);
    openHome(me, QSize(1100, 700));
    ASSERT_TRUE(lineShown("contactLine-" + vera.id));
    auto *groupCall = scene->item("groupCall");
    ASSERT_TRUE(spinUntil([&] { return groupCall->isEnabled(); }));
    scene->click(groupCall);
    ASSERT_TRUE(shows(("groupCallPickerRow-" + boris.id).c_str()));
    scene->click(scene->item(("groupCallPickerRow-" + boris.id).c_str()));
    scene->click(scene->item(("groupCallPickerRow-" + vera.id).c_str()));
    scene->click(scene->item("groupCallPickerCall"));
    ASSERT_TRUE(shows("groupCallView"));
    ASSERT_TRUE(spinUntil([&] {
        auto *status = scene->item("groupCallStatus");
        return status
            && status->property("text").toString()
            == "SFU пока недоступен. Личные звонки продолжают работать.";
    }));
    scene->screenshot("group_call_ended_over_home");
    scene->click(scene->item("groupCall-close"));
    EXPECT_TRUE(spinUntil([&] {
        auto *view = scene->item("groupCallView");
        return !view || !view->isVisible();
    }));
}

} // namespace
} // namespace app::test
