// The group call screens as drawn over the home: the tile grid for two, three and four people,
// the controls by phase, the banner of a call that rings while locked, the invite panel and the
// picker. At a narrow and a wide window and at the largest text size; the GUI test main fails a
// test on any QML warning.
#include "features/calls/group/screens/group_call_overlay_model.h"
#include "features/calls/group/screens/group_call_picker_model.h"
#include "features/calls/screens/call_screen_model.h"
#include "group_call_fakes.h"
#include "qml_scene.h"
#include "screen_looks.h"
#include "settle.h"
#include "tab_stops.h"

#include <QQuickItem>
#include <gtest/gtest.h>

namespace calls::test {
namespace {

// The overlay lies above a plain screen that counts its clicks, which shows whether a click
// outside the overlay's own items falls through. The model and the scale are required properties,
// so they have to be handed over when the scene is created. The dark property is bound to the
// theme, so a test can switch the brightness of a scene that already exists.
const char kScene[] = R"(
import QtQuick
import QtQuick.Controls
import Vesk.Presentation
import App.Calls
Rectangle {
    id: root
    required property GroupCallOverlayModel overlayModel
    required property real scale
    property bool dark: false
    // Controls hide only in the tests of hiding: a slow run must not hide them under a click.
    property int hideDelay: 600000
    color: Theme.background
    Component.onCompleted: Theme.textScale = scale
    Binding { target: Theme; property: "dark"; value: root.dark }
    Rectangle {
        objectName: "belowScreen"
        anchors.fill: parent
        color: Theme.surfaceVariant
        Label { anchors.centerIn: parent; text: "Введите PIN" }
        MouseArea { objectName: "belowArea"; anchors.fill: parent; onClicked: parent.clicks++ }
        property int clicks: 0
    }
    GroupCallOverlay {
        anchors.fill: parent
        overlayModel: root.overlayModel
        hideDelay: root.hideDelay
    }
}
)";

// Joins the fakes, the overlay model and a window that draws them. A test changes the port or the
// context, then reads items by their object names.
struct Screen
{
    explicit Screen(const Look &look = kLooks[0])
    {
        scene = std::make_unique<app_testing::QmlScene>(kScene, look.size,
            QVariantMap {
                {"overlayModel", QVariant::fromValue(&overlay)}, {"scale", look.textScale}});
    }
    // The layout is settled before each lookup, so a change made through the port just before is
    // already placed when the test reads or clicks the item.
    QQuickItem *item(const char *name)
    {
        scene->settleLayout();
        return scene->item(name);
    }
    bool shows(const char *name)
    {
        auto *found = item(name);
        return found && found->isVisible();
    }
    // A missing item gives a visible marker instead of a null pointer, so the comparison fails
    // with a readable text and the test does not crash.
    QString text(const char *name)
    {
        auto *found = item(name);
        return found ? found->property("text").toString() : QStringLiteral("<missing>");
    }
    QQuickItem *tile(const std::string &id) { return item(("groupCallTile-" + id).c_str()); }
    // The parts of a tile have the same object names in each tile, so they are looked up below the
    // tile of one person and not in the whole scene.
    QQuickItem *inTile(const std::string &id, const char *name)
    {
        auto *holder = tile(id);
        return holder ? holder->findChild<QQuickItem *>(QString::fromLatin1(name)) : nullptr;
    }
    QString tileText(const std::string &id, const char *name)
    {
        auto *found = inTile(id, name);
        return found ? found->property("text").toString() : QStringLiteral("<missing>");
    }

    // The order matters: the scene is declared last and so is destroyed first, while the model
    // that its bindings read still exists.
    std::shared_ptr<FakeGroupPort> port = std::make_shared<FakeGroupPort>();
    std::shared_ptr<FakeGroupContext> context = std::make_shared<FakeGroupContext>();
    GroupCallOverlayModel overlay {port, context};
    std::unique_ptr<app_testing::QmlScene> scene;
};

// Every present participant with a state of each kind, and pictures from the others.
GroupCallScreenSession gridSession(int count)
{
    // count includes the own account: with 2 only Bob is taken, with 4 all three.
    const std::vector<std::string> others {kBob, kCarol, kDave};
    auto session = groupSession(CallPhase::active, {others.begin(), others.begin() + count - 1});
    session.names[kBob] = "<b>Боб</b> Петров-Водкин с очень длинной фамилией";
    session.names[kCarol] = "carol";
    // With two people this still names Carol, who has no tile then.
    session.connected = {kBob, kCarol};
    session.verified = {kBob};
    // Index 3 is Dave, and this entry exists only with four people.
    if (count == 4)
        session.members[3].status = "invited";
    return session;
}

TEST(GroupCallScreen, TheGridPlacesTwoThreeAndFourPeopleAndNamesThemAsTyped)
{
    for (const auto &look : kLooks) {
        for (const int count : {2, 3, 4}) {
            SCOPED_TRACE(std::string(look.name) + " " + std::to_string(count));
            Screen s(look);
            // Only Bob gets a stream, so one grid shows a tile with a picture beside tiles without
            // one.
            auto bobVideo = std::make_shared<FakeVideoStream>();
            s.port->remote[kBob] = bobVideo;
            s.port->set(gridSession(count));
            bobVideo->push(QColor(40, 90, 160));
            ASSERT_TRUE(s.shows("groupCallView"));
            const std::vector<std::string> ids {kOwnId, kBob, kCarol, kDave};
            std::vector<QRectF> boxes;
            // The ids stand in the order of the session's members, so boxes[0] is the own tile and
            // boxes[1] is Bob's; the comparison of columns below relies on it.
            for (int i = 0; i < count; ++i) {
                auto *tile = s.tile(ids[i]);
                ASSERT_TRUE(tile && tile->isVisible()) << i;
                // Tiles and grid have different parents, so both are turned into scene coordinates
                // before they are compared.
                boxes.push_back(tile->mapRectToScene(QRectF(0, 0, tile->width(), tile->height())));
                EXPECT_GT(boxes.back().height(), 40);
            }
            auto *grid = s.item("groupCallGrid");
            // The columns follow from the grid's own size and not the window's, because the
            // controls take their share of the height.
            const int columns
                = GroupCallOverlayModel::columns(count, grid->width(), grid->height());
            // Narrow and portrait: two people stack, more share two columns.
            if (look.size.width() < 500)
                EXPECT_EQ(columns, count > 2 ? 2 : 1);
            else
                EXPECT_EQ(columns, 2);
            // With two columns Bob's tile begins right of the own one; with one column he is below
            // it and this must be false.
            EXPECT_EQ(boxes[1].left() > boxes[0].right(), columns == 2);
            // Tiles stay inside the grid, above the controls.
            const QRectF area = grid->mapRectToScene(QRectF(0, 0, grid->width(), grid->height()));
            // The one unit on each side allows for rounding in the layout.
            for (const auto &box : boxes)
                EXPECT_TRUE(area.adjusted(-1, -1, 1, 1).contains(box));
            auto *name = s.inTile(kBob, "groupCallTileName");
            ASSERT_TRUE(name);
            EXPECT_EQ(name->property("text").toString(),
                "<b>Боб</b> Петров-Водкин с очень длинной фамилией");
            // The name contains tags, and plain text is the format that keeps Qt from reading them
            // as markup.
            EXPECT_EQ(name->property("textFormat").toInt(), int(Qt::PlainText));
            EXPECT_EQ(s.inTile(kBob, "groupCallVideo") != nullptr, true);
            // Carol has a tile only from three people on, so her checks have to wait for that.
            if (count > 2) {
                EXPECT_EQ(s.inTile(kCarol, "groupCallVideo"), nullptr);
                EXPECT_EQ(s.tileText(kCarol, "groupCallTileStatus"), "Код безопасности не сверен");
            }
            if (count == 4) {
                EXPECT_EQ(s.tileText(kDave, "groupCallTileStatus"), "Приглашён");
            }
            s.scene->screenshot(QStringLiteral("group_call_grid_%1_%2").arg(count).arg(look.name));
        }
    }
}

TEST(GroupCallScreen, EachPhaseShowsItsButtonsAndEachReachesTheController)
{
    struct Case
    {
        const char *name;
        CallPhase phase;
        std::vector<std::pair<std::string, std::string>> buttons; // button, action
    };
    // The second string is the action the port should record. It is empty for the add button,
    // which opens the panel in the overlay and calls nothing on the port.
    const Case cases[] = {
        {"incoming", CallPhase::incoming,
            {{"groupCall-answer", "accept"}, {"groupCall-decline", "leave"}}},
        {"active", CallPhase::active,
            {{"groupCall-speaker", "toggleSpeaker"}, {"groupCall-mic", "toggleMute"},
                {"groupCall-camera", "toggleCamera"}, {"groupCall-leave", "leave"},
                {"groupCall-add", ""}}},
        {"ended", CallPhase::ended, {{"groupCall-close", "leave"}}},
    };
    // The whole set is checked in each phase, so a button that shows up in the wrong phase fails
    // as well as one that is missing.
    const char *const all[] = {"groupCall-answer", "groupCall-decline", "groupCall-speaker",
        "groupCall-mic", "groupCall-camera", "groupCall-leave", "groupCall-add", "groupCall-close"};
    for (const auto &look : kLooks) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(look.name) + " " + c.name);
            Screen s(look);
            s.port->set(groupSession(c.phase, {kBob, kCarol}));
            for (const char *button : all) {
                const bool expected = std::any_of(c.buttons.begin(), c.buttons.end(),
                    [&](const auto &entry) { return entry.first == button; });
                EXPECT_EQ(s.shows(button), expected) << button;
            }
            s.scene->screenshot(QStringLiteral("group_call_controls_%1_%2").arg(c.name, look.name));
            for (const auto &[button, action] : c.buttons) {
                if (action.empty())
                    continue;
                // Cleared so that the comparison sees this click alone. The port only records, so
                // the phase stays the same after decline or leave, and the next button in the list
                // is still there to be clicked.
                s.port->actions.clear();
                s.scene->click(s.item(button.c_str()));
                EXPECT_EQ(s.port->actions, std::vector<std::string> {action}) << button;
            }
        }
    }
}

// Tab reaches every control of the group call, which then shows the ring every button of the
// program shows, and Enter and the keypad's Enter press it as a click would. In both brightnesses.
TEST(GroupCallScreen, TabReachesEachControlWhichShowsItsRingAndTakesEnter)
{
    struct Case
    {
        const char *name;
        CallPhase phase;
        std::vector<std::pair<const char *, const char *>> buttons; // button, action
    };
    const Case cases[] = {
        {"incoming", CallPhase::incoming,
            {{"groupCall-answer", "accept"}, {"groupCall-decline", "leave"}}},
        {"active", CallPhase::active,
            {{"groupCall-add", ""}, {"groupCall-speaker", "toggleSpeaker"},
                {"groupCall-mic", "toggleMute"}, {"groupCall-camera", "toggleCamera"},
                {"groupCall-leave", "leave"}}},
    };
    for (const bool dark : {false, true}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(dark ? "dark " : "light ") + c.name);
            Screen s(kLooks[1]);
            s.scene->root()->setProperty("dark", dark);
            // Qt gives the keyboard to an item only in the active window, so the test waits for
            // activation before it works with focus.
            s.scene->window().requestActivate();
            ASSERT_TRUE(QTest::qWaitForWindowActive(&s.scene->window()));
            s.port->set(groupSession(c.phase, {kBob, kCarol}));

            const auto stops = tabStops(*s.scene);
            // This goes over everything that Tab reached, also stops that the table does not name;
            // the loop below then makes sure that none of the named ones was left out.
            for (const auto &stop : stops)
                EXPECT_TRUE(stop.ring) << stop.name.toStdString() << " shows no ring";
            for (const auto &[button, action] : c.buttons) {
                SCOPED_TRACE(button);
                const auto *stop = stopNamed(stops, button);
                ASSERT_TRUE(stop) << "Tab never reached it";
                EXPECT_TRUE(stop->ring);
                if (!*action)
                    continue;
                // The focus is set with the Tab reason, because Qt's controls tell keyboard focus
                // from focus by pointer, and the ring belongs to the former.
                s.item(button)->forceActiveFocus(Qt::TabFocusReason);
                s.port->actions.clear();
                s.scene->press(Qt::Key_Return);
                s.scene->press(Qt::Key_Enter);
                // Two entries are expected, one for Return and one for the keypad's Enter, which
                // Qt reports as different keys.
                EXPECT_EQ(s.port->actions, std::vector<std::string>(2, action));
            }
            // The last control gets the focus back for the picture, so the screenshot shows a
            // ring.
            s.item(c.buttons.back().first)->forceActiveFocus(Qt::TabFocusReason);
            s.scene->screenshot(QStringLiteral("group_call_focus_ring_%1_%2")
                                    .arg(QLatin1String(c.name), dark ? "dark" : "light"));
        }
    }
}

// The ended group call closes with Escape and with Enter, as a dialog does, with the keyboard
// wherever the screen left it; the keys do nothing while the call runs.
TEST(GroupCallScreen, TheEndedCallClosesWithEscapeAndEnter)
{
    for (const Qt::Key key : {Qt::Key_Escape, Qt::Key_Return, Qt::Key_Enter}) {
        SCOPED_TRACE(key);
        Screen s(kLooks[0]);
        s.scene->window().requestActivate();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&s.scene->window()));
        s.port->set(groupSession(CallPhase::active, {kBob, kCarol}));
        ASSERT_TRUE(s.shows("groupCallView"));
        s.scene->press(key);
        EXPECT_TRUE(s.port->actions.empty());
        // The recorded actions are not cleared here, so the check at the end asks for a single
        // leave over both presses, the one while running and the one after the end.
        s.port->set(groupSession(CallPhase::ended, {kBob, kCarol}));
        ASSERT_TRUE(s.shows("groupCall-close"));
        s.scene->press(key);
        EXPECT_EQ(s.port->actions, std::vector<std::string> {"leave"});
    }
}

// Working the controls with the keyboard is input too: Enter, Space, Tab and Backtab that a
// control takes keep the controls shown and the keyboard where it is, however long it goes on.
TEST(GroupCallScreen, KeysThatWorkTheControlsKeepThemShown)
{
    struct Case
    {
        const char *name;
        std::vector<Qt::Key> keys;
        // How many times one pass through the keys presses the microphone button: each of the
        // first three keys does, while Tab and Backtab only move away and back again.
        int mutes;
    };
    const Case cases[] = {
        {"enter", {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space}, 3},
        {"tab", {Qt::Key_Tab, Qt::Key_Backtab}, 0},
    };
    // The delay is short, so that the test can wait it out, and it is stretched by the slowdown
    // factor so that a slow run does not hide the controls too early.
    const int delay = 400 * testSlowdown();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Screen s(kLooks[1]);
        // Replaces the scene's long default, with which the controls would not hide within the
        // test.
        s.scene->root()->setProperty("hideDelay", delay);
        s.scene->window().requestActivate();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&s.scene->window()));
        s.port->set(groupSession(CallPhase::active, {kBob, kCarol}));
        ASSERT_TRUE(tabTo(*s.scene, "groupCall-mic"));
        s.port->actions.clear();

        // The property is read anew at each call, since the lambda is asked again and again while
        // keys are pressed and while the test waits.
        const auto shown
            = [&] { return s.item("groupCallControlsPanel")->property("shown").toBool(); };
        // At a slowdown of 1 the numbers are 100 and 1200 against a delay of 400: the presses come
        // well within the delay and go on for longer than it, so the controls stay only if the
        // keys count as input.
        const int presses = keepPressing(*s.scene, c.keys, delay / 4, delay * 3, shown);
        EXPECT_EQ(focusedName(*s.scene).toStdString(), "groupCall-mic");
        // The presses are counted in whole passes through the keys. Twelve presses of three keys
        // are 4 rounds, and 4 * 3 gives twelve toggles; for Tab and Backtab the result is zero in
        // any case.
        const auto rounds = presses / int(c.keys.size());
        EXPECT_EQ(s.port->actions, std::vector<std::string>(rounds * c.mutes, "toggleMute"));

        // Left alone they hide, and the next Enter only brings them back, with the keyboard on
        // the control that had it, so that the next Enter presses it again.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !shown(); }, delay * 4));
        // While the controls are hidden the keyboard rests on an item of the screen itself, which
        // is what lets the next key bring them back.
        EXPECT_EQ(focusedName(*s.scene).toStdString(), "callKeyboard");
        // Cleared so that the next check proves that the Enter which shows the controls presses
        // nothing.
        s.port->actions.clear();
        s.scene->press(Qt::Key_Return);
        EXPECT_TRUE(shown());
        EXPECT_TRUE(s.port->actions.empty());
        // The focus may come back a little after the controls do, so it is waited for and not read
        // once.
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return focusedName(*s.scene) == QLatin1String("groupCall-mic"); }, 2000))
            << focusedName(*s.scene).toStdString();
        s.scene->press(Qt::Key_Return);
        EXPECT_EQ(s.port->actions, std::vector<std::string> {"toggleMute"});
    }
}

TEST(GroupCallScreen, TheTogglesSayWhatATapWouldDo)
{
    struct Case
    {
        bool on;
        const char *speaker;
        const char *mic;
        const char *camera;
    };
    // A label names the action and not the state. For the microphone on means muted, so its label
    // offers to switch it on exactly where the other two offer to switch theirs off.
    const Case cases[] = {
        {false, "Громкая связь", "Выключить микрофон", "Включить камеру"},
        {true, "Выключить громкую связь", "Включить микрофон", "Выключить камеру"},
    };
    for (const auto &look : kLooks) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(look.name) + (c.on ? " on" : " off"));
            Screen s(look);
            // Three others and the own account fill the call, which is what disables the add
            // button below.
            auto session = groupSession(CallPhase::active, {kBob, kCarol, kDave});
            session.speaker = c.on;
            session.muted = c.on;
            session.camera = c.on;
            s.port->set(session);
            EXPECT_EQ(s.text("groupCall-speakerLabel"), QString::fromUtf8(c.speaker));
            EXPECT_EQ(s.text("groupCall-micLabel"), QString::fromUtf8(c.mic));
            EXPECT_EQ(s.text("groupCall-cameraLabel"), QString::fromUtf8(c.camera));
            // Four present: no one more.
            EXPECT_FALSE(s.item("groupCall-add")->isEnabled());
            // Every control stays inside the window, also when the row wraps.
            for (const char *button : {"groupCall-add", "groupCall-speaker", "groupCall-mic",
                     "groupCall-camera", "groupCall-leave"}) {
                // The position is taken in scene coordinates, so that it can be held against the
                // window whichever row the button has wrapped to.
                auto *item = s.item(button);
                const QRectF box
                    = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
                EXPECT_TRUE(QRectF(QPointF(0, 0), look.size).contains(box)) << button;
            }
            if (c.on)
                s.scene->screenshot(QStringLiteral("group_call_toggles_on_%1").arg(look.name));
        }
    }
}

TEST(GroupCallScreen, ThePointerOverAControlShowsItsTooltip)
{
    // It has a name so that it lives until the end of the test; a temporary would be gone after
    // this line.
    const DesktopHover hover;
    Screen s(kLooks[1]);
    s.port->set(groupSession(CallPhase::active, {kBob, kCarol}));
    // groupSession leaves the speaker, mute and camera flags at their defaults, so the expected
    // texts are the ones the toggles have when all is off.
    const struct
    {
        const char *button;
        const char *tooltip;
    } cases[] = {
        {"groupCall-add", "Добавить участника"},
        {"groupCall-speaker", "Громкая связь"},
        {"groupCall-mic", "Выключить микрофон"},
        {"groupCall-camera", "Включить камеру"},
        {"groupCall-leave", "Выйти"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.button);
        auto *button = s.item(c.button);
        ASSERT_TRUE(button);
        const auto tooltip = QString::fromUtf8(c.tooltip);
        EXPECT_EQ(s.scene->popupOver(button, tooltip), tooltip);
    }
}

TEST(GroupCallScreen, OnlyACallThatFailedEndsInTheErrorColour)
{
    for (const bool failed : {false, true}) {
        SCOPED_TRACE(failed ? "failed" : "ended");
        Screen s(kLooks[0]);
        auto session = groupSession(CallPhase::ended, {kBob, kCarol});
        // The text differs along with the flag, as it would in a call: a failure brings a reason,
        // a plain end a neutral sentence.
        session.message = failed ? "Нет связи с сервером." : "Групповой звонок завершён.";
        session.failed = failed;
        s.port->set(session);
        const auto colour = s.item("groupCallStatus")->property("color").value<QColor>();
        // Comparing the match with the flag asks for both directions: the error colour after a
        // failure, and any other colour after a plain end.
        EXPECT_EQ(colour == QColor("#BA1A1A"), failed) << colour.name().toStdString();
    }
}

TEST(GroupCallScreen, ARingWhileLockedShowsOnlyTheBannerWhoseDeclineLeaves)
{
    for (const auto &look : kLooks) {
        SCOPED_TRACE(look.name);
        Screen s(look);
        // Locked, with a ringing id and no session: the banner has to manage with the id alone.
        s.context->isUnlocked = false;
        s.context->update();
        s.port->ring("6a7b8c9d-0e1f-4a2b-8c3d-4e5f6a7b8c9d");
        ASSERT_TRUE(s.shows("groupCallBanner"));
        EXPECT_FALSE(s.shows("groupCallView"));
        EXPECT_EQ(s.text("groupCallBannerTitle"), "Входящий групповой звонок");
        EXPECT_EQ(s.text("groupCallBannerSubtitle"), "Введите PIN, чтобы ответить");
        s.scene->screenshot(QStringLiteral("group_call_banner_%1").arg(look.name));
        // The PIN screen below stays usable.
        auto *below = s.item("belowArea");
        // The click goes to a point of the window, halfway across and 20 above the lower edge, and
        // lands on whatever lies on top there. It is counted only if the overlay lets input pass
        // beside its banner.
        QTest::mouseClick(&s.scene->window(), Qt::LeftButton, {},
            below->mapToScene(QPointF(below->width() / 2, below->height() - 20)).toPoint());
        EXPECT_EQ(s.item("belowScreen")->property("clicks").toInt(), 1);
        s.scene->click(s.item("groupCallBannerDecline"));
        EXPECT_EQ(s.port->actions, std::vector<std::string> {"leave"});
        // Declining only asked the port to leave. The banner goes when the ringing id is cleared,
        // not by the click itself.
        s.port->ring(std::nullopt);
        EXPECT_FALSE(s.shows("groupCallBanner"));
    }
}

TEST(GroupCallScreen, TheInvitePanelInvitesOneContactAndShowsTheAnswer)
{
    for (const auto &look : kLooks) {
        SCOPED_TRACE(look.name);
        Screen s(look);
        // A text as the answer is a refusal. There is no gate here, so the answer does not have to
        // be waited for.
        s.port->answer = "Предыдущее приглашение ещё обрабатывается.";
        s.port->set(groupSession(CallPhase::active, {kBob}));
        s.scene->click(s.item("groupCall-add"));
        ASSERT_TRUE(s.shows("groupCallInvitePanel"));
        // Who is in the call is not offered.
        EXPECT_EQ(s.item(("groupInviteRow-" + kBob).c_str()), nullptr);
        s.scene->click(s.item(("groupInviteRow-" + kCarol).c_str()));
        EXPECT_EQ(s.port->invited, std::vector<std::string> {kCarol});
        EXPECT_TRUE(s.shows("groupInviteError"));
        EXPECT_EQ(s.text("groupInviteError"), "Предыдущее приглашение ещё обрабатывается.");
        s.scene->screenshot(QStringLiteral("group_call_invite_%1").arg(look.name));

        // It went through: back to the call.
        s.port->answer.reset();
        // The refusal must have freed the list again, or this tap on another contact would be
        // ignored and the panel would stay.
        s.scene->click(s.item(("groupInviteRow-" + kDave).c_str()));
        EXPECT_FALSE(s.shows("groupCallInvitePanel"));
        EXPECT_TRUE(s.shows("groupCallView"));
    }
}

TEST(GroupCallScreen, AFullCallSaysSoInTheInvitePanelAndItsBackButtonReturns)
{
    for (const auto &look : kLooks) {
        SCOPED_TRACE(look.name);
        Screen s(look);
        s.port->set(groupSession(CallPhase::active, {kBob, kCarol}));
        // The panel is opened while there is still a place. With four present opening is refused,
        // so a full panel comes about only when the fourth person arrives while it is open.
        s.overlay.openInvitePanel();
        s.port->set(groupSession(CallPhase::active, {kBob, kCarol, kDave}));
        ASSERT_TRUE(s.shows("groupCallInvitePanel"));
        EXPECT_TRUE(s.shows("groupInviteFull"));
        // Eve is still listed, since she is not in the call, but her row takes no tap. So the list
        // does not vanish when the last place is taken.
        EXPECT_FALSE(s.item(("groupInviteRow-" + kEve).c_str())->isEnabled());
        s.scene->screenshot(QStringLiteral("group_call_invite_full_%1").arg(look.name));
        s.scene->click(s.item("groupInviteBack"));
        EXPECT_FALSE(s.shows("groupCallInvitePanel"));
    }
}

TEST(GroupCallPicker, StartsOnlyWithTwoOrThreeChosenInTheirOrder)
{
    // The picker is a popup known only by its id inside the scene, so the root offers a function
    // that C++ can call to open it.
    const char scene[] = R"(
import QtQuick
import QtQuick.Controls
import Vesk.Presentation
import App.Calls
Rectangle {
    id: root
    required property GroupCallPickerModel pickerModel
    required property real scale
    color: Theme.background
    Component.onCompleted: Theme.textScale = scale
    function openPicker() { picker.open() }
    GroupCallPicker { id: picker; pickerModel: root.pickerModel }
}
)";
    for (const auto &look : kLooks) {
        SCOPED_TRACE(look.name);
        auto port = std::make_shared<FakeGroupPort>();
        auto context = std::make_shared<FakeGroupContext>();
        // Port, context and picker are declared before the scene and so outlive it; its bindings
        // read the picker until the end.
        GroupCallPickerModel picker {port, context};
        app_testing::QmlScene s(scene, look.size,
            QVariantMap {{"pickerModel", QVariant::fromValue(&picker)}, {"scale", look.textScale}});
        QMetaObject::invokeMethod(s.root(), "openPicker");
        s.settleLayout();
        // The item is looked up once and asked again after each click, as the button stays the
        // same and only its enabled state changes.
        auto *call = s.item("groupCallPickerCall");
        ASSERT_TRUE(call);
        EXPECT_FALSE(call->isEnabled());
        s.click(s.item(("groupCallPickerRow-" + kCarol).c_str()));
        EXPECT_FALSE(call->isEnabled()); // one is not enough
        s.click(s.item(("groupCallPickerRow-" + kBob).c_str()));
        s.click(s.item(("groupCallPickerRow-" + kEve).c_str()));
        EXPECT_TRUE(call->isEnabled());
        // Carol, Bob and Eve are the three that fit, so the row that is left must be disabled.
        EXPECT_FALSE(s.item(("groupCallPickerRow-" + kDave).c_str())->isEnabled());
        s.click(s.item("groupCallPickerVideo"));
        s.screenshot(QStringLiteral("group_call_picker_%1").arg(look.name));
        s.click(call);
        ASSERT_EQ(port->started.size(), 1u);
        // This is the order of the clicks; the contacts list has Bob before Carol, so a result
        // sorted by the list would fail.
        EXPECT_EQ(port->started[0].first, (std::vector<std::string> {kCarol, kBob, kEve}));
        EXPECT_TRUE(port->started[0].second);
        // The picker counts as closed whether its item is gone or only hidden.
        EXPECT_FALSE(s.item("groupCallPicker") && s.item("groupCallPicker")->isVisible());
    }
}

// A one-to-one call that moved onto the media unit may take a third person: its invite button
// opens the group call's invite panel over the call, and a successful invitation closes it.
TEST(GroupCallScreen, TheOneToOneCallsInviteButtonOpensTheInvitePanel)
{
    // The panel is given to the call overlay as a component, so it does not exist until the invite
    // button asks for it. Its closed handler sets adding back to false, which is what takes the
    // panel away again; without it the panel would stay after a successful invitation.
    const char scene[] = R"(
import QtQuick
import Vesk.Presentation
import App.Calls
Rectangle {
    id: root
    required property CallScreenModel screenModel
    required property GroupCallInviteModel inviteModel
    required property real scale
    color: Theme.background
    Component.onCompleted: Theme.textScale = scale
    CallOverlay {
        id: overlay
        anchors.fill: parent
        screenModel: root.screenModel
        hideDelay: 600000
        invitePanel: Component {
            GroupCallInvitePanel {
                inviteModel: root.inviteModel
                onClosed: overlay.screenModel.adding = false
            }
        }
    }
}
)";
    for (const auto &look : kLooks) {
        SCOPED_TRACE(look.name);
        // Two ports are at work: this one feeds the one-to-one screen, and the group port further
        // down receives the invitation.
        auto personal = std::make_shared<FakeScreenPort>();
        personal->invitable = true;
        CallSession call;
        call.callId = "6a7b8c9d-0e1f-4a2b-8c3d-4e5f6a7b8c9d";
        call.peerId = kBob;
        call.peerName = "Боб Петров";
        call.phase = CallPhase::active;
        personal->set(call);
        CallScreenModel screen {personal};
        auto group = std::make_shared<FakeGroupPort>();
        auto context = std::make_shared<FakeGroupContext>();
        // The invite model lists and takes nobody without a session, so the moved call also has to
        // exist as a group session with the same peer.
        group->set(groupSession(CallPhase::active, {kBob}));
        GroupCallInviteModel invite {group, context};
        app_testing::QmlScene s(scene, look.size,
            QVariantMap {{"screenModel", QVariant::fromValue(&screen)},
                {"inviteModel", QVariant::fromValue(&invite)}, {"scale", look.textScale}});
        // Checked before the click, so that the panel found afterwards is known to come from the
        // button.
        EXPECT_FALSE(s.item("groupCallInvitePanel"));
        s.click(s.item("callInviteButton"));
        ASSERT_TRUE(s.item("groupCallInvitePanel"));
        EXPECT_TRUE(screen.adding());
        s.screenshot(QStringLiteral("call_screen_invite_panel_%1").arg(look.name));
        s.click(s.item(("groupInviteRow-" + kCarol).c_str()));
        EXPECT_EQ(group->invited, std::vector<std::string> {kCarol});
        // No answer was set, which counts as success, so the way back runs from the model's close
        // request to the screen's adding flag.
        EXPECT_FALSE(screen.adding());
        // The call cannot grow any more: the button goes.
        personal->invitable = false;
        // The same call is set again only to make the screen ask anew whether it may invite;
        // nothing in the call itself has changed.
        personal->set(call);
        EXPECT_FALSE(s.item("callInviteButton")->isVisible());
    }
}

} // namespace
} // namespace calls::test
