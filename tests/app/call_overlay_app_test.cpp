// The call screens inside the real root view: an incoming call stays above the PIN lock that
// closes under it and is answered there; over an open chat the call takes every click and key
// while it is shown and none once it is gone, and the chat's field has the keyboard again after
// a call placed from the chat or grown into a group call; a call the chat engine cannot key
// shows the engine's reason; a group call takes the window unless it only carries this call's
// pair. Call media are scripted; the calls go through the stand-in server.
#include "call_overlay_app_fixture.h"

#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(App_ChatsPlugin)
Q_IMPORT_QML_PLUGIN(App_PhotosPlugin)
Q_IMPORT_QML_PLUGIN(Vesk_PresentationPlugin)

namespace app::test {
namespace {

TEST_F(CallOverlayAppTest, AnIncomingCallShowsAboveTheLockAndIsAnsweredThere)
{
    callingFriends();
    largestText(*bob);

    for (const QSize size : kSizes) {
        SCOPED_TRACE(size.width());
        show(*bob, size);
        ASSERT_TRUE(spinUntil([&] { return shows(*bob, "contactsScreen"); }));
        EXPECT_FALSE(shows(*bob, "callScreen"));

        ring();
        ASSERT_TRUE(shows(*bob, "callScreen"));
        // The lock closes under the ringing call: the call stays on top and answers.
        bob->c().read(pin::pinSessionProvider)->lock();
        ASSERT_TRUE(spinUntil([&] { return bob->root->rootModel()->locked(); }));
        ASSERT_TRUE(spinUntil([&] { return shows(*bob, "pinGate"); }));
        EXPECT_TRUE(shows(*bob, "callScreen"));
        EXPECT_TRUE(shows(*bob, "callAnswerButton"));
        shot(*bob, "call_incoming_over_lock", size);

        answer();
        EXPECT_TRUE(shows(*bob, "callCameraButton"));
        shot(*bob, "call_active_over_lock", size);

        // Once the call is closed the lock is what shows; the guard draws nothing over it.
        hangUpAndClose();
        EXPECT_TRUE(shows(*bob, "pinGate"));
        EXPECT_FALSE(shows(*bob, "callLockScreenGuard"));
        shot(*bob, "call_lock_screen_guard", size);
        // The lock that closed under the call takes the keyboard once the call is gone, with no
        // click: this account has no PIN yet, so the lock asks for a first one.
        EXPECT_EQ(typeWithoutClick(*bob, "pinGateNewPinInput", QStringLiteral("12")),
            QStringLiteral("12"));

        bob->c().read(pin::pinSessionProvider)->unlock(bobAccount.id, std::nullopt, std::nullopt);
        bob->scene.reset();
    }
}

// The call layer stays in the tree for the root view's whole life, yet only a shown call takes a
// person's clicks and keys from the chat beneath.
TEST_F(CallOverlayAppTest, TheCallOverAChatTakesInputOnlyWhileItIsShown)
{
    callingFriends();
    largestText(*bob);
    const QVariantMap peer {{"id", QString::fromStdString(aliceAccount.id)}, {"title", "Алиса"},
        {"nickname", QString::fromStdString(aliceAccount.nickname)}, {"displayName", "Алиса"},
        {"avatarId", QString()}};

    for (const QSize size : kSizes) {
        SCOPED_TRACE(size.width());
        show(*bob, size);
        ASSERT_TRUE(spinUntil([&] { return shows(*bob, "contactsScreen"); }));
        QMetaObject::invokeMethod(app(*bob), "openChat", Q_ARG(QVariant, peer));
        auto *navigator = bob->item("navigator");
        ASSERT_TRUE(spinUntil([&] {
            return navigator->property("depth").toInt() == 2
                && !navigator->property("busy").toBool();
        }));
        // The chat page's own field: the home keeps fields of its own beneath.
        auto *page = navigator->property("currentItem").value<QQuickItem *>();
        ASSERT_TRUE(page && page->objectName() == "chatScreen");
        QQuickItem *field = nullptr;
        ASSERT_TRUE(spinUntil([&] {
            field = within(page, QStringLiteral("composerInput"));
            return field && field->isVisible();
        }));
        const auto typeIntoChat = [&](const QString &text) {
            bob->activate();
            bob->scene->type(field, text);
            return field->property("text").toString();
        };

        // A draft kept from the last round.
        field->setProperty("text", QString());
        // The layer is there, but the device monitor starts only for a screen that lists devices.
        EXPECT_FALSE(bob->c().exists(calls::mediaDevicesProvider));

        ring();
        ASSERT_TRUE(shows(*bob, "callScreen"));
        shot(*bob, "call_incoming_over_chat", size);
        EXPECT_EQ(typeIntoChat(QStringLiteral("мимо")), QString());
        // The chat asks for its field's focus by itself (after a reply is chosen, a dialog
        // closed): the keys still go to the call.
        auto *composer = page->property("screenModel")
                             .value<QObject *>()
                             ->property("composerModel")
                             .value<QObject *>();
        ASSERT_TRUE(composer);
        QMetaObject::invokeMethod(composer, "focusRequested");
        bob->scene->settleLayout();
        for (const char ch : {'a', 'b'}) {
            QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(QLatin1Char(ch)));
            QCoreApplication::sendEvent(&bob->scene->window(), &press);
        }
        EXPECT_EQ(field->property("text").toString(), QString());

        answer();
        shot(*bob, "call_active_over_chat", size);
        EXPECT_EQ(typeIntoChat(QStringLiteral("мимо")), QString());

        hangUpAndClose();
        // The keyboard is back in the chat's field, with no click.
        bob->activate();
        bob->scene->keys(QStringLiteral("сразу"));
        EXPECT_EQ(field->property("text").toString(), QStringLiteral("сразу"));
        field->setProperty("text", QString());
        EXPECT_EQ(typeIntoChat(QStringLiteral("дошло")), QStringLiteral("дошло"));
        bob->scene.reset();
    }
}

// Whoever placed the call from the chat's own button types into the chat once it is over, with
// no click: the button took the keyboard with the click that started the call, yet the keyboard
// was the field's.
TEST_F(CallOverlayAppTest, WhoCalledFromTheChatTypesIntoItOnceTheCallIsOver)
{
    callingFriends();
    auto *page = bobInChatWith(aliceAccount, kSizes[1]);
    ASSERT_TRUE(page);
    auto *field = within(page, QStringLiteral("composerInput"));

    // The button waits for the chat to be able to send, which a slow build reaches later.
    auto *callButton = within(page, QStringLiteral("chatCall"));
    ASSERT_TRUE(spinUntil(
        [&] { return callButton->isEnabled(); }, std::chrono::seconds(10 * testSlowdown())));
    bob->scene->click(callButton);
    ASSERT_TRUE(spinUntil([&] { return phaseOf(*bob) == calls::CallPhase::ringing; },
        std::chrono::seconds(10 * testSlowdown())));
    ASSERT_TRUE(shows(*bob, "callScreen"));
    bob->scene->click(bob->item("callHangUpButton"));
    ASSERT_TRUE(spinUntil([&] { return phaseOf(*bob) == calls::CallPhase::ended; },
        std::chrono::seconds(10 * testSlowdown())));
    bob->scene->click(bob->item("callCloseButton"));
    EXPECT_FALSE(shows(*bob, "callScreen"));

    bob->activate();
    bob->scene->keys(QStringLiteral("сразу"));
    EXPECT_EQ(field->property("text").toString(), QStringLiteral("сразу"));
}

// A call taken in a chat grew into a group call, whose screen took over from the one-to-one
// screen; once the group call is over the chat's field has the keyboard again, with no click.
TEST_F(CallOverlayAppTest, AfterACallThatGrewIntoAGroupCallTheKeysGoBackToTheChat)
{
    callingFriends();
    const auto group = bobsGroupScreens();
    auto *page = bobInChatWith(aliceAccount, kSizes[1]);
    ASSERT_TRUE(page);
    auto *field = within(page, QStringLiteral("composerInput"));

    ring();
    answer();
    calls::GroupCallScreenSession session;
    session.groupId = api::test::newUuid();
    session.participants = {aliceAccount.id, bobAccount.id, api::test::newUuid()};
    session.phase = calls::CallPhase::active;
    group->set(session);
    ASSERT_TRUE(shows(*bob, "groupCallView"));
    EXPECT_FALSE(shows(*bob, "callScreen"));
    // The one-to-one call ends under the group call, which goes on without it.
    endOnBothSides();
    bob->scene->click(bob->item("groupCall-mic"));
    EXPECT_EQ(field->property("text").toString(), QString());

    session.phase = calls::CallPhase::ended;
    group->set(session);
    bob->scene->click(bob->item("groupCall-close"));
    EXPECT_EQ(group->actions, (std::vector<std::string> {"toggleMute", "leave"}));
    group->set(std::nullopt);
    EXPECT_FALSE(shows(*bob, "groupCallView"));

    bob->activate();
    bob->scene->keys(QStringLiteral("сразу"));
    EXPECT_EQ(field->property("text").toString(), QStringLiteral("сразу"));
}

// The peer never started the program, so the chat engine has no keys to seal the call with: the
// ended screen gives the engine's own reason, not a lost connection.
TEST_F(CallOverlayAppTest, ACallThePeersKeysCannotSealShowsTheEnginesReason)
{
    const auto aliceAccount = signUp("alice");
    const auto bobAccount = signUp("bob");
    befriend(aliceAccount, bobAccount);
    alice = caller(aliceAccount);
    show(*alice, kSizes[1]);
    ASSERT_TRUE(spinUntil([&] { return shows(*alice, "contactsScreen"); }));

    const auto controller = alice->c().read(calls::callControllerProvider);
    core::detach(controller->start(bobAccount.id, "Боб"));
    ASSERT_TRUE(spinUntil([&] { return phaseOf(*alice) == calls::CallPhase::ended; }));
    ASSERT_TRUE(shows(*alice, "callScreen"));
    EXPECT_EQ(alice->item("callStatusText")->property("text").toString(),
        QStringLiteral("Ключи собеседника ещё не получены. Звонок станет доступен, когда он "
                       "запустит приложение."));
    EXPECT_TRUE(media[alice.get()].empty());
    shot(*alice, "call_peer_without_keys", kSizes[1]);
}

// While a group call runs, the one-to-one screen draws nothing: the group's screen is the call's,
// unless the group run only carries this call between its two people. Locked or not.
TEST_F(CallOverlayAppTest, AGroupCallTakesTheWindowUnlessItCarriesOnlyThisCallsPair)
{
    callingFriends();
    const auto group = bobsGroupScreens();
    show(*bob, kSizes[1]);
    ASSERT_TRUE(spinUntil([&] { return shows(*bob, "contactsScreen"); }));
    ring();
    answer();
    ASSERT_TRUE(shows(*bob, "callScreen"));

    calls::GroupCallScreenSession session;
    session.groupId = api::test::newUuid();
    session.participants = {aliceAccount.id, bobAccount.id};
    session.phase = calls::CallPhase::active;
    group->pair = true;
    group->set(session);
    EXPECT_TRUE(shows(*bob, "callScreen")) << "the moved call of two";

    // A third joined: the group's screen takes over, also while the PIN lock is closed.
    session.participants.push_back(api::test::newUuid());
    group->pair = false;
    group->set(session);
    EXPECT_FALSE(shows(*bob, "callScreen"));
    bob->c().read(pin::pinSessionProvider)->lock();
    ASSERT_TRUE(spinUntil([&] { return bob->root->rootModel()->locked(); }));
    EXPECT_FALSE(shows(*bob, "callScreen"));

    // The group call is over: the one-to-one screen returns while its call goes on.
    group->set(std::nullopt);
    EXPECT_TRUE(shows(*bob, "callScreen"));
    for (auto *p : {bob.get(), alice.get()}) {
        const auto controller = p->c().read(calls::callControllerProvider);
        settle(controller->hangUp());
        controller->dismiss();
    }
}

// In a narrow window the chat's video call sits in its "⋮" menu, whose entry takes the keyboard
// and goes with the menu: once the call is over the keys go back to the chat's field all the
// same, call after call.
TEST_F(CallOverlayAppTest, ACallPlacedFromTheChatsMenuGivesTheKeysBackToTheChat)
{
    callingFriends();
    auto *page = bobInChatWith(aliceAccount, kSizes[0]);
    ASSERT_TRUE(page);
    auto *field = within(page, QStringLiteral("composerInput"));
    auto &scene = *bob->scene;
    auto *more = within(page, QStringLiteral("chatMore"));
    const auto hangUp = [&]() -> QQuickItem * {
        for (auto *item :
            scene.root()->findChildren<QQuickItem *>(QStringLiteral("callHangUpButton"))) {
            if (item->isVisible())
                return item;
        }
        return nullptr;
    };
    ASSERT_TRUE(more && more->isVisible());
    for (int call = 0; call < 2; ++call) {
        SCOPED_TRACE(call);
        ASSERT_TRUE(spinUntil(
            [&] { return more->isEnabled(); }, std::chrono::seconds(10 * testSlowdown())));
        scene.click(more);
        auto *menu = bob->popup("chatMoreMenu");
        ASSERT_TRUE(menu);
        ASSERT_TRUE(spinUntil([&] { return menu->property("opened").toBool(); }));
        auto *video = bob->item("chatMenuVideo");
        ASSERT_TRUE(spinUntil([&] { return video->isVisible() && video->isEnabled(); },
            std::chrono::seconds(10 * testSlowdown())));
        scene.click(video);
        ASSERT_TRUE(spinUntil([&] { return phaseOf(*bob) == calls::CallPhase::ringing; },
            std::chrono::seconds(10 * testSlowdown())));
        ASSERT_TRUE(spinUntil([&] { return hangUp() != nullptr; }));
        scene.click(hangUp());
        ASSERT_TRUE(spinUntil([&] { return phaseOf(*bob) == calls::CallPhase::ended; },
            std::chrono::seconds(10 * testSlowdown())));
        bob->activate();
        scene.press(Qt::Key_Escape);
        ASSERT_TRUE(spinUntil([&] { return !shows(*bob, "callScreen"); }));

        bob->activate();
        scene.keys(QStringLiteral("ок"));
        EXPECT_EQ(field->property("text").toString(), QStringLiteral("ок"))
            << "the keyboard is on " << focusedName(scene).toStdString();
        field->setProperty("text", QString());
    }
}

// One longer session of calls from the chat, each ended another way, and after every one the
// keys go back to the chat's field with no click: a hang-up with Tab and Enter, its ended screen
// closed with Escape; a call that grew into a group call of four, shrank back to the one-to-one
// screen and was left; a group invitation declined with Tab, Tab, Enter; then calls placed from
// the chat that nobody answered.
TEST_F(CallOverlayAppTest, AfterEveryCallOfALongSessionTheKeysGoBackToTheChat)
{
    callingFriends();
    const auto group = bobsGroupScreens();
    auto *page = bobInChatWith(aliceAccount, kSizes[1]);
    ASSERT_TRUE(page);
    auto *field = within(page, QStringLiteral("composerInput"));
    auto &scene = *bob->scene;
    const auto typesIntoTheChat = [&](const char *after) {
        field->setProperty("text", QString());
        bob->activate();
        scene.keys(QStringLiteral("ок"));
        EXPECT_EQ(field->property("text").toString(), QStringLiteral("ок"))
            << "after " << after << "; the keyboard is on " << focusedName(scene).toStdString();
        field->setProperty("text", QString());
    };
    const auto aliceHangsUp = [&] {
        const auto aliceCalls = alice->c().read(calls::callControllerProvider);
        settle(aliceCalls->hangUp());
        aliceCalls->dismiss();
        ASSERT_TRUE(spinUntil([&] { return !aliceCalls->session(); }));
    };
    // The shown one: a screen hidden before may leave its item behind until it is deleted.
    const auto shownItem = [&](const char *name) -> QQuickItem * {
        for (auto *item : scene.root()->findChildren<QQuickItem *>(QString::fromLatin1(name))) {
            if (item->isVisible())
                return item;
        }
        auto *item = bob->item(name);
        return item && item->isVisible() ? item : nullptr;
    };
    const auto closedWithEscape = [&] {
        ASSERT_TRUE(spinUntil([&] { return phaseOf(*bob) == calls::CallPhase::ended; }));
        bob->activate();
        scene.press(Qt::Key_Escape);
        ASSERT_TRUE(spinUntil([&] { return !shows(*bob, "callScreen"); }));
    };

    ring();
    answer();
    bob->activate();
    ASSERT_TRUE(tabTo(scene, "callHangUpButton"));
    scene.press(Qt::Key_Return);
    closedWithEscape();
    aliceHangsUp();
    typesIntoTheChat("a hang-up with the keys");

    ring();
    answer();
    calls::GroupCallScreenSession session;
    session.groupId = api::test::newUuid();
    session.participants
        = {aliceAccount.id, bobAccount.id, api::test::newUuid(), api::test::newUuid()};
    session.phase = calls::CallPhase::active;
    group->set(session);
    ASSERT_TRUE(shows(*bob, "groupCallView"));
    session.participants = {aliceAccount.id, bobAccount.id};
    group->pair = true;
    group->set(session);
    ASSERT_TRUE(spinUntil([&] { return shows(*bob, "callScreen"); }));
    ASSERT_TRUE(spinUntil([&] { return shownItem("callHangUpButton") != nullptr; }));
    scene.click(shownItem("callHangUpButton"));
    group->pair = false;
    group->set(std::nullopt);
    closedWithEscape();
    aliceHangsUp();
    typesIntoTheChat("a call that grew into a group call and shrank back");

    ring();
    answer();
    session.participants = {aliceAccount.id, bobAccount.id, api::test::newUuid()};
    group->set(session);
    ASSERT_TRUE(shows(*bob, "groupCallView"));
    group->set(std::nullopt);
    ASSERT_TRUE(spinUntil([&] { return shows(*bob, "callScreen"); }));
    ASSERT_TRUE(spinUntil([&] { return shownItem("callHangUpButton") != nullptr; }));
    scene.click(shownItem("callHangUpButton"));
    closedWithEscape();
    aliceHangsUp();
    typesIntoTheChat("a group call that ended under the one-to-one call");

    calls::GroupCallScreenSession invitation;
    invitation.groupId = api::test::newUuid();
    invitation.participants = {bobAccount.id, api::test::newUuid(), api::test::newUuid()};
    invitation.phase = calls::CallPhase::incoming;
    group->set(invitation);
    ASSERT_TRUE(shows(*bob, "groupCallView"));
    bob->activate();
    ASSERT_TRUE(tabTo(scene, "groupCall-decline"));
    scene.press(Qt::Key_Return);
    EXPECT_EQ(group->actions.back(), "leave");
    group->set(std::nullopt);
    ASSERT_TRUE(spinUntil([&] { return !shows(*bob, "groupCallView"); }));
    typesIntoTheChat("a group invitation declined with the keys");

    auto *callButton = within(page, QStringLiteral("chatCall"));
    for (int call = 0; call < 3; ++call) {
        SCOPED_TRACE(call);
        ASSERT_TRUE(spinUntil(
            [&] { return callButton->isEnabled(); }, std::chrono::seconds(10 * testSlowdown())));
        scene.click(callButton);
        ASSERT_TRUE(spinUntil([&] { return phaseOf(*bob) == calls::CallPhase::ringing; },
            std::chrono::seconds(10 * testSlowdown())));
        ASSERT_TRUE(spinUntil([&] { return shownItem("callHangUpButton") != nullptr; }));
        scene.click(shownItem("callHangUpButton"));
        ASSERT_TRUE(spinUntil([&] { return phaseOf(*bob) == calls::CallPhase::ended; },
            std::chrono::seconds(10 * testSlowdown())));
        ASSERT_TRUE(spinUntil([&] { return shownItem("callCloseButton") != nullptr; }));
        scene.click(shownItem("callCloseButton"));
        ASSERT_TRUE(spinUntil([&] { return !shows(*bob, "callScreen"); }));
        typesIntoTheChat("a call nobody answered");
    }
}

} // namespace
} // namespace app::test
