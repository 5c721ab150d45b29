// Where Bob's keys go once each call of a longer session over his open chat is over, inside the
// real root view: back to the chat's field with no click, however the call was placed, grew,
// shrank and ended. Call media and the group calls are scripted; the calls go through the
// stand-in server.
#include "call_overlay_app_fixture.h"
#include "manual_call_clock.h"

#include <QPointer>
#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(App_ChatsPlugin)
Q_IMPORT_QML_PLUGIN(App_PhotosPlugin)
Q_IMPORT_QML_PLUGIN(Vesk_PresentationPlugin)

namespace app::test {
namespace {

// One way a call over Bob's open chat comes and ends.
enum class Call {
    // Answered; hung up with Tab and Enter; its ended screen goes by itself.
    hungUpWithKeys,
    // A video call grows into a group call of four and shrinks back to this call's pair on the
    // one-to-one screen, where Tab and Enter hang up; Escape closes its ended screen.
    grownVideoCallLeftWithKeys,
    // Grown to four and back to two on the group call's own screen, left there with Tab and
    // Enter; the one-to-one call it carried ends after it, and Escape closes that end.
    groupCallLeftOnItsScreen,
    // A grown call ends on the group call's screen with the one-to-one call under it: Escape
    // closes the group's end, and the one-to-one end goes by itself.
    groupCallEndedClosedWithEscape,
    // A group invitation declined with Tab, Tab, Enter.
    invitationDeclinedWithKeys,
    // A ring whose group call has not come yet shows only the banner; Tab reaches its decline
    // and Enter presses it.
    bannerDeclinedWithKeys,
    // Placed with the chat's call button; nobody answers and the end goes by itself.
    unansweredOutgoing,
    // Alice's call rings here unanswered until it stops.
    missedIncoming,
    // Answered, hung up and closed with clicks.
    hungUp,
    // Tab to the chat's call button and Enter; hung up with Tab and Enter, closed with Enter.
    placedWithKeys,
};

const char *nameOf(Call call)
{
    switch (call) {
    case Call::hungUpWithKeys:
        return "a hang-up with Tab and Enter";
    case Call::grownVideoCallLeftWithKeys:
        return "a video call grown to four, back to two and left";
    case Call::groupCallLeftOnItsScreen:
        return "a group call left on its own screen";
    case Call::groupCallEndedClosedWithEscape:
        return "a group call's end closed with Escape";
    case Call::invitationDeclinedWithKeys:
        return "an invitation declined with Tab, Tab, Enter";
    case Call::bannerDeclinedWithKeys:
        return "a ring declined on its banner with the keys";
    case Call::unansweredOutgoing:
        return "a call nobody answered";
    case Call::missedIncoming:
        return "a missed call";
    case Call::hungUp:
        return "a hang-up with clicks";
    case Call::placedWithKeys:
        return "a call placed with Tab and Enter";
    }
    return "";
}

// Sessions of calls on one open chat, each in a window of its own; after every call the chat's
// field has the keyboard with no click and typing lands in it. The chat's call button pressed
// with the keys had them back after that call and every later one, and the banner's decline
// pressed with the keys kept them once the banner went.
TEST_F(CallOverlayAppTest, AfterEveryCallOfEachSessionTheKeysGoBackToTheChat)
{
    const struct
    {
        const char *name;
        bool pane;
        std::vector<Call> calls;
    } sessions[] = {
        {"keys and Escape through a grown call and unanswered ones", false,
            {Call::hungUpWithKeys, Call::grownVideoCallLeftWithKeys,
                Call::invitationDeclinedWithKeys, Call::unansweredOutgoing, Call::missedIncoming,
                Call::hungUp}},
        {"the same in the home's pane", true,
            {Call::hungUpWithKeys, Call::grownVideoCallLeftWithKeys,
                Call::invitationDeclinedWithKeys, Call::unansweredOutgoing, Call::missedIncoming,
                Call::hungUp}},
        {"group calls that end on their own screen", false,
            {Call::groupCallLeftOnItsScreen, Call::groupCallEndedClosedWithEscape,
                Call::invitationDeclinedWithKeys, Call::hungUp}},
        {"calls placed with the keys", false,
            {Call::placedWithKeys, Call::unansweredOutgoing, Call::placedWithKeys,
                Call::missedIncoming}},
        {"a ring declined on its banner", false,
            {Call::bannerDeclinedWithKeys, Call::hungUpWithKeys}},
    };

    callingFriends();
    // Rings run out and ended screens go by themselves on Bob's side when the test says.
    const auto clock = std::make_shared<ManualCallClock>();
    bob->c().overrideWithValue<calls::CallClock>(calls::callClockProvider, clock);
    const auto group = bobsGroupScreens();
    const auto bobCalls = bob->c().read(calls::callControllerProvider);

    QPointer<QQuickItem> page;
    const auto field = [&] { return within(page, QStringLiteral("composerInput")); };
    const auto shownItem = [&](const char *name) -> QQuickItem * {
        for (auto *item :
            bob->scene->root()->findChildren<QQuickItem *>(QString::fromLatin1(name))) {
            if (item->isVisible())
                return item;
        }
        auto *item = bob->item(name);
        return item && item->isVisible() ? item : nullptr;
    };
    // The program's event loop deletes what a closed screen leaves behind before the next key;
    // the test's spinning does not, and the old screen's Escape and Enter would still answer.
    const auto key = [&](Qt::Key key) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        bob->activate();
        bob->scene->press(key);
    };
    const auto tabbedTo = [&](const char *name) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        bob->activate();
        return tabTo(*bob->scene, name);
    };
    const auto ended = [&] {
        return spinUntil([&] { return phaseOf(*bob) == calls::CallPhase::ended; },
            std::chrono::seconds(10 * testSlowdown()));
    };
    const auto aliceHangsUp = [&] {
        const auto aliceCalls = alice->c().read(calls::callControllerProvider);
        settle(aliceCalls->hangUp());
        aliceCalls->dismiss();
        ASSERT_TRUE(spinUntil([&] { return !aliceCalls->session(); }));
    };
    const auto left = [&] {
        EXPECT_EQ(group->actions.empty() ? std::string() : group->actions.back(), "leave");
    };
    const auto groupOf = [&](std::vector<std::string> others, calls::CallPhase phase) {
        calls::GroupCallScreenSession session;
        session.groupId = api::test::newUuid();
        session.participants = {aliceAccount.id, bobAccount.id};
        for (auto &id : others)
            session.participants.push_back(std::move(id));
        session.phase = phase;
        return session;
    };
    const auto callButton = [&] {
        auto *button = within(page, QStringLiteral("chatCall"));
        return button
                && spinUntil(
                    [&] { return button->isEnabled(); }, std::chrono::seconds(10 * testSlowdown()))
            ? button
            : nullptr;
    };

    const auto take = [&](Call call) {
        switch (call) {
        case Call::hungUpWithKeys:
            ring();
            answer();
            ASSERT_TRUE(tabbedTo("callHangUpButton"));
            key(Qt::Key_Return);
            ASSERT_TRUE(ended());
            clock->advance(calls::CallController::kEndedShown);
            ASSERT_TRUE(spinUntil([&] { return !shows(*bob, "callScreen"); }));
            aliceHangsUp();
            return;
        case Call::grownVideoCallLeftWithKeys: {
            ring(true);
            answer();
            auto session
                = groupOf({api::test::newUuid(), api::test::newUuid()}, calls::CallPhase::active);
            session.video = true;
            group->set(session);
            ASSERT_TRUE(shows(*bob, "groupCallView"));
            session.participants.resize(2);
            group->pair = true;
            group->set(session);
            ASSERT_TRUE(spinUntil([&] { return shownItem("callHangUpButton") != nullptr; }));
            ASSERT_TRUE(tabbedTo("callHangUpButton"));
            key(Qt::Key_Return);
            // The group run that carried the call leaves with it.
            group->pair = false;
            group->set(std::nullopt);
            ASSERT_TRUE(ended());
            key(Qt::Key_Escape);
            ASSERT_TRUE(spinUntil([&] { return !shows(*bob, "callScreen"); }));
            aliceHangsUp();
            return;
        }
        case Call::groupCallLeftOnItsScreen: {
            ring(true);
            answer();
            auto session
                = groupOf({api::test::newUuid(), api::test::newUuid()}, calls::CallPhase::active);
            group->set(session);
            ASSERT_TRUE(shows(*bob, "groupCallView"));
            session.participants.resize(2);
            group->set(session);
            ASSERT_TRUE(tabbedTo("groupCall-leave"));
            key(Qt::Key_Return);
            left();
            group->set(std::nullopt);
            settle(bobCalls->hangUp());
            ASSERT_TRUE(ended());
            key(Qt::Key_Escape);
            ASSERT_TRUE(spinUntil([&] { return !shows(*bob, "callScreen"); }));
            aliceHangsUp();
            return;
        }
        case Call::groupCallEndedClosedWithEscape: {
            ring();
            answer();
            auto session = groupOf({api::test::newUuid()}, calls::CallPhase::active);
            group->set(session);
            ASSERT_TRUE(shows(*bob, "groupCallView"));
            session.phase = calls::CallPhase::ended;
            group->set(session);
            settle(bobCalls->hangUp());
            ASSERT_TRUE(ended());
            key(Qt::Key_Escape);
            left();
            group->set(std::nullopt);
            ASSERT_TRUE(shows(*bob, "callScreen")) << "the one-to-one call's end";
            clock->advance(calls::CallController::kEndedShown);
            ASSERT_TRUE(spinUntil([&] { return !shows(*bob, "callScreen"); }));
            aliceHangsUp();
            return;
        }
        case Call::invitationDeclinedWithKeys: {
            auto invitation
                = groupOf({api::test::newUuid(), api::test::newUuid()}, calls::CallPhase::incoming);
            invitation.participants.erase(invitation.participants.begin());
            group->set(invitation);
            ASSERT_TRUE(shows(*bob, "groupCallView"));
            key(Qt::Key_Tab);
            key(Qt::Key_Tab);
            ASSERT_EQ(focusedName(*bob->scene), "groupCall-decline");
            key(Qt::Key_Return);
            left();
            group->set(std::nullopt);
            ASSERT_TRUE(spinUntil([&] { return !shows(*bob, "groupCallView"); }));
            return;
        }
        case Call::bannerDeclinedWithKeys:
            group->ring(api::test::newUuid());
            ASSERT_TRUE(shows(*bob, "groupCallBanner"));
            ASSERT_TRUE(tabbedTo("groupCallBannerDecline"));
            key(Qt::Key_Return);
            left();
            group->ring(std::nullopt);
            ASSERT_TRUE(spinUntil([&] { return !shows(*bob, "groupCallBanner"); }));
            return;
        case Call::unansweredOutgoing: {
            auto *button = callButton();
            ASSERT_TRUE(button);
            bob->scene->click(button);
            ASSERT_TRUE(spinUntil([&] { return phaseOf(*bob) == calls::CallPhase::ringing; },
                std::chrono::seconds(10 * testSlowdown())));
            clock->advance(calls::CallController::kRingTime);
            ASSERT_TRUE(ended());
            clock->advance(calls::CallController::kEndedShown);
            ASSERT_TRUE(spinUntil([&] { return !shows(*bob, "callScreen"); }));
            return;
        }
        case Call::missedIncoming:
            ring();
            clock->advance(calls::CallController::kRingTime);
            ASSERT_TRUE(spinUntil([&] { return !shows(*bob, "callScreen"); }));
            aliceHangsUp();
            return;
        case Call::hungUp:
            ring();
            answer();
            bob->scene->click(shownItem("callHangUpButton"));
            ASSERT_TRUE(ended());
            bob->scene->click(shownItem("callCloseButton"));
            ASSERT_TRUE(spinUntil([&] { return !shows(*bob, "callScreen"); }));
            aliceHangsUp();
            return;
        case Call::placedWithKeys:
            ASSERT_TRUE(callButton());
            ASSERT_TRUE(tabbedTo("chatCall"));
            key(Qt::Key_Return);
            ASSERT_TRUE(spinUntil([&] { return phaseOf(*bob) == calls::CallPhase::ringing; },
                std::chrono::seconds(10 * testSlowdown())));
            ASSERT_TRUE(tabbedTo("callHangUpButton"));
            key(Qt::Key_Return);
            ASSERT_TRUE(ended());
            // The hang-up hid with the keyboard: Enter is the ended screen's.
            key(Qt::Key_Return);
            ASSERT_TRUE(spinUntil([&] { return !shows(*bob, "callScreen"); }));
            return;
        }
    };

    for (const auto &session : sessions) {
        SCOPED_TRACE(session.name);
        group->actions.clear();
        if (session.pane) {
            // The wide home shows the chat chosen in its list beside the list.
            show(*bob, QSize(1100, 700));
            const std::string line = "contactLine-" + aliceAccount.id;
            ASSERT_TRUE(
                spinUntil([&] { return shows(*bob, line.c_str()); }, std::chrono::seconds(30)));
            bob->activate();
            bob->scene->click(bob->item(line.c_str()));
            ASSERT_TRUE(spinUntil([&] {
                page = bob->item("chatScreen");
                return field() && field()->isVisible();
            }));
        } else {
            page = bobInChatWith(aliceAccount, kSizes[1]);
        }
        ASSERT_TRUE(page);
        for (const char *overlay : {"callOverlay", "groupCallOverlay"})
            bob->scene->root()->findChild<QObject *>(overlay)->setProperty("hideDelay", 600'000);
        bob->activate();
        ASSERT_TRUE(spinUntil([&] { return field() && field()->hasActiveFocus(); }));

        for (const Call call : session.calls) {
            SCOPED_TRACE(nameOf(call));
            take(call);
            ASSERT_FALSE(HasFatalFailure());
            auto *typed = field();
            ASSERT_TRUE(typed);
            typed->setProperty("text", QString());
            bob->activate();
            bob->scene->keys(QStringLiteral("ок"));
            EXPECT_EQ(typed->property("text").toString(), QStringLiteral("ок"))
                << "the keyboard is on " << focusedName(*bob->scene).toStdString();
            typed->setProperty("text", QString());
        }
        bob->scene.reset();
    }
}

} // namespace
} // namespace app::test
