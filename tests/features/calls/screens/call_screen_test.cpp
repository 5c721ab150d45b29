// The one-to-one call screen as drawn over another screen: the controls by phase, the overlay's
// life, the video panel with streams that emit frames, the settings card with its device lists,
// and the auto-hiding controls. At a narrow and a wide window and at the largest text size; the
// GUI test main fails a test on any QML warning.
#include "call_screen_fakes.h"
#include "features/calls/screens/call_screen_model.h"
#include "qml_scene.h"
#include "screen_looks.h"
#include "settle.h"
#include "tab_stops.h"

#include <QAccessible>
#include <QFont>
#include <QQuickItem>
#include <gtest/gtest.h>

namespace calls::test {
namespace {

const char kScene[] = R"(
import QtQuick
import QtQuick.Controls
import Vesk.Presentation
import App.Calls
Rectangle {
    id: root
    required property CallScreenModel screenModel
    required property real scale
    required property int hideDelay
    property bool dark: false
    color: Theme.background
    Component.onCompleted: Theme.textScale = scale
    Binding { target: Theme; property: "dark"; value: root.dark }
    Rectangle {
        objectName: "belowScreen"
        anchors.fill: parent
        color: Theme.surfaceVariant
        Label { anchors.centerIn: parent; text: "Контакты" }
        MouseArea { objectName: "belowArea"; anchors.fill: parent; onClicked: parent.clicks++ }
        property int clicks: 0
    }
    CallOverlay { anchors.fill: parent; screenModel: root.screenModel; hideDelay: root.hideDelay }
}
)";

struct Screen
{
    // Controls hide only in the test of hiding: a slow run must not hide them under a click.
    explicit Screen(const Look &look = kLooks[0], bool accessible = false, int hideDelay = 600'000)
    {
        model.setAccessibleForTest(accessible);
        model.setTickIntervalForTest(20);
        scene = std::make_unique<app_testing::QmlScene>(kScene, look.size,
            QVariantMap {{"screenModel", QVariant::fromValue(&model)}, {"scale", look.textScale},
                {"hideDelay", hideDelay}});
    }
    bool shows(const char *name)
    {
        scene->settleLayout();
        auto *item = scene->item(name);
        return item && item->isVisible();
    }
    QString text(const char *name)
    {
        auto *item = scene->item(name);
        return item ? item->property("text").toString() : QStringLiteral("<missing>");
    }
    QColor pixelAt(const char *name, QPointF relative)
    {
        scene->settleLayout();
        auto *item = scene->item(name);
        if (!item)
            return {};
        const QPointF at = item->mapToScene(
            QPointF(item->width() * relative.x(), item->height() * relative.y()));
        const QImage shot = scene->window().grabWindow();
        return shot.pixelColor(at.toPoint() * shot.devicePixelRatio());
    }

    std::shared_ptr<FakeScreenPort> port = std::make_shared<FakeScreenPort>();
    QDateTime now = QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC);
    CallScreenModel model {port, [this] { return now; }};
    std::unique_ptr<app_testing::QmlScene> scene;
};

// The colour's channels on or off, whatever the shade.
bool looksLike(QColor seen, QColor wanted)
{
    const auto near = [](int s, int w) { return w > 128 ? s > 100 : s < 40; };
    return near(seen.red(), wanted.red()) && near(seen.green(), wanted.green())
        && near(seen.blue(), wanted.blue());
}

const char *const kButtons[] = {"callDeclineButton", "callAnswerButton", "callMuteButton",
    "callHangUpButton", "callCameraButton", "callMoreButton", "callCloseButton"};

TEST(CallScreen, EachPhaseShowsItsOwnControlsAndEachCallsTheController)
{
    struct Case
    {
        const char *name;
        CallPhase phase;
        std::vector<std::string> shown;
    };
    const Case cases[] = {
        {"incoming", CallPhase::incoming, {"callDeclineButton", "callAnswerButton"}},
        {"ringing", CallPhase::ringing, {"callMuteButton", "callHangUpButton", "callMoreButton"}},
        {"connecting", CallPhase::connecting,
            {"callMuteButton", "callHangUpButton", "callMoreButton"}},
        {"active", CallPhase::active,
            {"callMuteButton", "callHangUpButton", "callCameraButton", "callMoreButton"}},
        {"ended", CallPhase::ended, {"callCloseButton"}},
    };
    const std::map<std::string, std::string> actions {{"callDeclineButton", "decline"},
        {"callAnswerButton", "accept"}, {"callMuteButton", "toggleMute"},
        {"callHangUpButton", "hangUp"}, {"callCameraButton", "toggleVideo"}};
    for (const auto &look : kLooks) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(look.name) + " " + c.name);
            Screen s(look);
            auto session = sessionIn(c.phase);
            session.activeSince = s.now.addSecs(-247);
            session.endReason = "declined";
            s.port->set(session);
            for (const char *button : kButtons) {
                const bool expected
                    = std::find(c.shown.begin(), c.shown.end(), button) != c.shown.end();
                EXPECT_EQ(s.shows(button), expected) << button;
            }
            EXPECT_EQ(s.text("callPeerName"), "Боб Петров");
            EXPECT_EQ(s.text("callInitial"), "Б");
            s.scene->screenshot(QStringLiteral("call_screen_%1_%2").arg(c.name, look.name));
            // Every button reaches the controller; the screen keeps nothing of its own.
            for (const auto &name : c.shown) {
                const auto action = actions.find(name);
                if (action == actions.end())
                    continue;
                s.port->did.clear();
                s.scene->click(s.scene->item(name.c_str()));
                EXPECT_EQ(s.port->did, std::vector<std::string>({action->second})) << name;
            }
        }
    }
}

// Tab reaches every control of the call, which then shows the ring every button of the program
// shows, and Enter and the keypad's Enter press it as a click would. In both brightnesses, and
// over the picture of a video call.
TEST(CallScreen, TabReachesEachControlWhichShowsItsRingAndTakesEnter)
{
    struct Case
    {
        const char *name;
        CallPhase phase;
        bool video;
        std::vector<std::pair<const char *, const char *>> buttons; // button, action
        bool settings = false;
    };
    const Case cases[] = {
        {"incoming", CallPhase::incoming, false,
            {{"callDeclineButton", "decline"}, {"callAnswerButton", "accept"}}},
        {"incoming_video", CallPhase::incoming, true,
            {{"callDeclineButton", "decline"}, {"callAnswerButton", "accept"}}},
        {"active", CallPhase::active, false,
            {{"callMuteButton", "toggleMute"}, {"callHangUpButton", "hangUp"},
                {"callCameraButton", "toggleVideo"}, {"callMoreButton", ""}}},
        {"settings", CallPhase::active, false,
            {{"callDevice_audioinput_mic-1", ""}, {"callSettingsClose", ""}}, true},
    };
    for (const bool dark : {false, true}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(dark ? "dark " : "light ") + c.name);
            Screen s(kLooks[1]);
            s.scene->root()->setProperty("dark", dark);
            s.scene->window().requestActivate();
            ASSERT_TRUE(QTest::qWaitForWindowActive(&s.scene->window()));
            auto remote = std::make_shared<FakeVideoStream>();
            s.port->currentMedia->remote = remote;
            auto session = sessionIn(c.phase);
            session.activeSince = s.now;
            session.videoRequested = c.video;
            s.port->set(session);
            remote->push(QColor(70, 60, 50));
            if (c.settings) {
                s.port->deviceList->devices = {{"mic-1", "Встроенный микрофон", "audioinput"}};
                s.model.setSettingsOpen(true);
                pump();
                ASSERT_TRUE(s.shows("callDevice_audioinput_mic-1"));
            }

            const auto stops = tabStops(*s.scene);
            for (const auto &stop : stops)
                EXPECT_TRUE(stop.ring) << stop.name.toStdString() << " shows no ring";
            for (const auto &[button, action] : c.buttons) {
                SCOPED_TRACE(button);
                const auto *stop = stopNamed(stops, button);
                ASSERT_TRUE(stop) << "Tab never reached it";
                EXPECT_TRUE(stop->ring);
                if (!*action)
                    continue;
                s.scene->item(button)->forceActiveFocus(Qt::TabFocusReason);
                s.port->did.clear();
                s.scene->press(Qt::Key_Return);
                s.scene->press(Qt::Key_Enter);
                EXPECT_EQ(s.port->did, std::vector<std::string>(2, action));
            }
            auto *last = s.scene->item(c.buttons.back().first);
            last->forceActiveFocus(Qt::TabFocusReason);
            if (c.video) {
                // The ring stands out from the dark picture: on the ring, just above the circle.
                const QColor ring = s.pixelAt(c.buttons.back().first, {0.5, -3 / last->height()});
                EXPECT_GT(ring.lightness(), 160) << ring.name().toStdString();
            }
            s.scene->screenshot(QStringLiteral("call_screen_focus_ring_%1_%2")
                                    .arg(QLatin1String(c.name), dark ? "dark" : "light"));
        }
    }
}

// The ended call closes with Escape and with Enter, as a dialog does, with the keyboard wherever
// the screen left it; the keys do nothing while the call runs.
TEST(CallScreen, TheEndedCallClosesWithEscapeAndEnter)
{
    for (const Qt::Key key : {Qt::Key_Escape, Qt::Key_Return, Qt::Key_Enter}) {
        SCOPED_TRACE(key);
        Screen s(kLooks[0]);
        s.scene->window().requestActivate();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&s.scene->window()));
        s.port->set(sessionIn(CallPhase::active));
        ASSERT_TRUE(s.shows("callScreen"));
        s.scene->press(key);
        EXPECT_TRUE(s.port->did.empty());
        s.port->change({.phase = CallPhase::ended, .endReason = "noAnswer"});
        ASSERT_TRUE(s.shows("callCloseButton"));
        s.scene->press(key);
        EXPECT_EQ(s.port->did, std::vector<std::string> {"dismiss"});
    }
}

// The labels of one row read as one size (a label shrinking on its own left "Выключить
// микрофон" tiny beside "Ещё"), and every word stays whole within its slot.
TEST(CallScreen, TheLabelsOfOneRowShareOneSizeAndKeepTheirWordsWhole)
{
    std::vector<Look> looks(std::begin(kLooks), std::end(kLooks));
    // Every slot width from the narrowest to the widest, at the largest text.
    for (const int width : {400, 440, 480, 520, 1024})
        looks.push_back(Look {"largest_text", {width, 720}, 1.3});
    const struct
    {
        CallPhase phase;
        std::vector<const char *> buttons;
    } rows[] = {
        {CallPhase::incoming, {"callDeclineButton", "callAnswerButton"}},
        {CallPhase::active,
            {"callMuteButton", "callHangUpButton", "callCameraButton", "callMoreButton"}},
    };
    for (const auto &look : looks) {
        for (const auto &row : rows) {
            SCOPED_TRACE(std::string(look.name) + " "
                + (row.phase == CallPhase::active ? "active" : "incoming"));
            Screen s(look);
            s.port->set(sessionIn(row.phase));
            s.scene->settleLayout();
            std::optional<double> lineHeight;
            for (const char *button : row.buttons) {
                SCOPED_TRACE(button);
                auto *label = s.scene->item((std::string(button) + "Label").c_str());
                ASSERT_TRUE(label && label->isVisible());
                const int lines = label->property("lineCount").toInt();
                ASSERT_GE(lines, 1);
                EXPECT_LE(lines, 2);
                EXPECT_FALSE(label->property("truncated").toBool());
                EXPECT_LE(label->property("contentWidth").toReal(), label->width() + 0.5);
                // The drawn size, whatever the font property says.
                const double height = label->property("contentHeight").toReal() / lines;
                EXPECT_GE(label->property("font").value<QFont>().pixelSize(), 9);
                if (!lineHeight)
                    lineHeight = height;
                EXPECT_NEAR(height, *lineHeight, 0.5);
            }
        }
    }
}

TEST(CallScreen, TogglesShowTheirStateAndTheRunningTimeTicks)
{
    Screen s;
    auto session = sessionIn(CallPhase::active);
    session.activeSince = s.now.addSecs(-3599);
    session.muted = true;
    session.ownVideo = false;
    session.peerMuted = true;
    s.port->set(session);
    EXPECT_EQ(s.text("callStatusText"), "59:59");
    s.now = s.now.addSecs(1);
    // The ticker redraws the status line.
    QTest::qWait(80);
    EXPECT_EQ(s.text("callStatusText"), "1:00:00");
    EXPECT_TRUE(s.shows("callStatusDetail"));
    EXPECT_EQ(s.text("callStatusDetail"), "У собеседника выключен микрофон");
    EXPECT_EQ(s.text("callEncryption"), "Сквозное шифрование");
    s.port->change({.verified = true, .muted = false});
    EXPECT_EQ(s.text("callEncryption"), "Сквозное шифрование, код безопасности сверен");
}

TEST(CallScreen, TheOverlayCoversTheScreenBelowAndCloseRemovesItAtOnce)
{
    for (const auto &look : kLooks) {
        SCOPED_TRACE(look.name);
        Screen s(look);
        EXPECT_FALSE(s.shows("callScreen"));
        s.scene->click(s.scene->item("belowArea"));
        EXPECT_EQ(s.scene->item("belowScreen")->property("clicks").toInt(), 1);

        s.port->set(sessionIn(CallPhase::ringing, ""));
        EXPECT_TRUE(s.shows("callScreen"));
        EXPECT_EQ(s.text("callInitial"), "?");
        s.scene->screenshot(QStringLiteral("call_overlay_over_home_%1").arg(look.name));
        // Taps stay on the call screen.
        s.scene->click(s.scene->item("callScreen"));
        EXPECT_EQ(s.scene->item("belowScreen")->property("clicks").toInt(), 1);

        // Open settings, then the call ends: the card goes, "Закрыть" removes the overlay.
        s.scene->click(s.scene->item("callMoreButton"));
        EXPECT_TRUE(s.shows("callSettings"));
        s.port->change({.phase = CallPhase::ended, .endReason = "noAnswer"});
        EXPECT_FALSE(s.shows("callSettings"));
        EXPECT_EQ(s.text("callStatusText"), "Нет ответа");
        s.scene->click(s.scene->item("callCloseButton"));
        EXPECT_FALSE(s.shows("callScreen"));
        EXPECT_FALSE(s.shows("callOverlay"));

        // The next call starts with fresh flags.
        s.model.setOwnPreviewVisible(false);
        s.port->set(sessionIn(CallPhase::incoming));
        EXPECT_FALSE(s.model.settingsOpen());
        EXPECT_TRUE(s.model.ownPreviewVisible());
    }
}

TEST(CallScreen, TheVideoPanelDrawsThePeersFramesAndTheMirroredPreview)
{
    for (const auto &look : kLooks) {
        SCOPED_TRACE(look.name);
        Screen s(look);
        auto remote = std::make_shared<FakeVideoStream>();
        auto local = std::make_shared<FakeVideoStream>();
        s.port->currentMedia->remote = remote;
        s.port->currentMedia->local = local;
        auto session = sessionIn(CallPhase::incoming);
        session.videoRequested = true;
        s.port->set(session);
        EXPECT_TRUE(s.shows("callVideoPanel"));
        EXPECT_FALSE(s.shows("callInitialCircle"));
        EXPECT_EQ(s.text("callVideoText"), "Входящий видеозвонок");

        // A remote stream while the peer's video is off stays hidden.
        s.port->change({.phase = CallPhase::active, .activeSince = s.now});
        EXPECT_FALSE(s.shows("callRemoteTile"));
        EXPECT_EQ(s.text("callVideoText"), "Видео собеседника выключено");

        s.port->change({.ownVideo = true, .peerVideo = true});
        EXPECT_TRUE(s.shows("callRemoteTile"));
        EXPECT_FALSE(s.shows("callVideoText"));
        remote->push(Qt::red);
        local->push(Qt::blue);
        EXPECT_EQ(s.pixelAt("callRemoteTile", {0.5, 0.5}), QColor(Qt::red));
        // Not mirrored: the marker stays on the left.
        EXPECT_EQ(s.pixelAt("callRemoteTile", {0.05, 0.5}), QColor(Qt::yellow));
        EXPECT_TRUE(s.shows("callOwnPreview"));
        // Mirrored: the marker moved to the right (the top scrim darkens the preview).
        EXPECT_TRUE(looksLike(s.pixelAt("callOwnPreview", {0.95, 0.5}), Qt::yellow));
        EXPECT_TRUE(looksLike(s.pixelAt("callOwnPreview", {0.05, 0.5}), Qt::blue));
        s.scene->screenshot(QStringLiteral("call_screen_video_%1").arg(look.name));

        // A dark camera over the peer's dark picture: the preview's edge still sets it apart.
        remote->push(Qt::black);
        local->push(Qt::black);
        for (const QPointF edge : {QPointF(0.5, 0.0), QPointF(0.0, 0.5)}) {
            SCOPED_TRACE(edge.x());
            const int seen = s.pixelAt("callOwnPreview", edge).lightness();
            EXPECT_GT(seen, s.pixelAt("callOwnPreview", {0.5, 0.5}).lightness() + 20);
        }
        remote->push(Qt::red);
        local->push(Qt::blue);

        // The peer's next stream replaces the first.
        auto next = std::make_shared<FakeVideoStream>();
        s.port->currentMedia->setRemote(next);
        next->push(Qt::green);
        EXPECT_EQ(s.pixelAt("callRemoteTile", {0.5, 0.5}), QColor(Qt::green));

        // Hiding the own preview in the settings leaves the camera on.
        s.scene->click(s.scene->item("callMoreButton"));
        pump();
        EXPECT_EQ(s.text("callPreviewToggle"), "Скрыть своё превью");
        s.scene->click(s.scene->item("callPreviewToggle"));
        EXPECT_FALSE(s.shows("callOwnPreview"));
        EXPECT_EQ(s.text("callPreviewToggle"), "Показать своё превью");
        EXPECT_TRUE(s.port->did.empty());
        s.scene->click(s.scene->item("callPreviewToggle"));
        EXPECT_TRUE(s.shows("callOwnPreview"));
    }
}

TEST(CallScreen, WithoutMediaThePanelShowsTheCrossedCameraAndAStreamWithoutTrackFails)
{
    Screen s;
    s.port->currentMedia = nullptr;
    auto session = sessionIn(CallPhase::connecting);
    session.videoRequested = true;
    s.port->set(session);
    EXPECT_TRUE(s.shows("callNoMediaIcon"));
    EXPECT_FALSE(s.shows("callVideoText"));

    Screen t;
    t.port->currentMedia->remote = std::make_shared<FakeVideoStream>(0);
    auto active = sessionIn(CallPhase::active);
    active.peerVideo = true;
    t.port->set(active);
    EXPECT_TRUE(t.shows("callVideoFailed"));
    EXPECT_EQ(t.text("callVideoFailed"), "Не удалось показать видео.");
}

TEST(CallScreen, TheSettingsCardListsDevicesAndAppliesOneChoiceAtATime)
{
    for (const auto &look : kLooks) {
        SCOPED_TRACE(look.name);
        Screen s(look);
        s.port->deviceList->devices = {
            {"default", "По умолчанию", "audioinput"},
            {"", "Без id", "audioinput"},
            {"mic-1", "Встроенный микрофон", "audioinput"},
            {"mic-2", "", "audioinput"},
            {"out-1", "<b>Наушники</b>", "audiooutput"},
            {"cam-1", "Веб-камера", "videoinput"},
        };
        s.port->chosen[CallDeviceSlot::input] = "mic-2";
        s.port->deviceList->gate = std::make_shared<CallLatch>();
        auto session = sessionIn(CallPhase::active);
        session.activeSince = s.now;
        s.port->set(session);
        s.scene->click(s.scene->item("callMoreButton"));
        EXPECT_TRUE(s.shows("callSettingsLoading"));
        s.port->deviceList->gate->open();
        pump();
        EXPECT_FALSE(s.shows("callSettingsLoading"));

        const auto rows = s.model.inputDevices();
        ASSERT_EQ(rows.size(), 3);
        const std::tuple<const char *, const char *, bool> expected[] = {
            {"", "Как в системе", false},
            {"mic-1", "Встроенный микрофон", false},
            {"mic-2", "Устройство", true},
        };
        for (int i = 0; i < 3; ++i) {
            const auto row = rows[i].toMap();
            EXPECT_EQ(row["id"].toString(), std::get<0>(expected[i]));
            EXPECT_EQ(row["label"].toString(), QString::fromUtf8(std::get<1>(expected[i])));
            EXPECT_EQ(row["checked"].toBool(), std::get<2>(expected[i]));
        }
        EXPECT_TRUE(s.shows("callDevice_audiooutput_out-1"));
        EXPECT_EQ(s.text("callDevice_audiooutput_out-1"), "<b>Наушники</b>");
        // Linux is a desktop: the lists show and there is no camera switch row.
        EXPECT_FALSE(s.shows("callSwitchCamera"));
        s.scene->screenshot(QStringLiteral("call_settings_%1").arg(look.name));

        // A choice in flight holds the rows; a second is ignored.
        s.port->selectGate = std::make_shared<CallLatch>();
        s.scene->click(s.scene->item("callDevice_audioinput_mic-1"));
        EXPECT_TRUE(s.model.applyingDevice());
        s.model.chooseDevice("videoinput", "cam-1");
        s.port->selectGate->open();
        pump();
        EXPECT_EQ(s.port->did, std::vector<std::string>({"select 0 mic-1"}));
        EXPECT_FALSE(s.model.applyingDevice());
        EXPECT_TRUE(s.model.inputDevices()[1].toMap()["checked"].toBool());

        // A refused choice shows the controller's text and keeps the old tick.
        s.port->selectGate.reset();
        s.port->selectAnswer = "Аудиоустройство сейчас недоступно для переключения.";
        s.scene->click(s.scene->item("callDevice_audiooutput_out-1"));
        pump();
        EXPECT_EQ(
            s.text("callSettingsError"), "Аудиоустройство сейчас недоступно для переключения.");
        EXPECT_TRUE(s.model.outputDevices()[0].toMap()["checked"].toBool());

        // Escape closes the card.
        s.scene->press(Qt::Key_Escape);
        EXPECT_FALSE(s.shows("callSettings"));
    }
}

TEST(CallScreen, AFailedListingStaysShownUntilTheNextChoiceAndLateResultsAreDropped)
{
    Screen s;
    auto session = sessionIn(CallPhase::active);
    session.activeSince = s.now;
    s.port->set(session);
    s.port->deviceList->fails = true;
    s.model.setSettingsOpen(true);
    pump();
    EXPECT_EQ(s.text("callSettingsError"), "Не удалось получить список устройств.");
    EXPECT_EQ(s.model.inputDevices().size(), 1);

    // A device change lists again; the text stays past a good listing.
    s.port->deviceList->fails = false;
    s.port->deviceList->devices = {{"mic-1", "Микрофон", "audioinput"}};
    s.port->deviceList->announce();
    pump();
    EXPECT_EQ(s.port->deviceList->listed, 2);
    EXPECT_EQ(s.model.inputDevices().size(), 2);
    EXPECT_EQ(s.text("callSettingsError"), "Не удалось получить список устройств.");
    s.model.chooseDevice("audioinput", "mic-1");
    pump();
    EXPECT_EQ(s.model.settingsError(), "");

    // Closed while a listing runs: its result is dropped, and a closed card hears no changes.
    s.port->deviceList->gate = std::make_shared<CallLatch>();
    s.port->deviceList->announce();
    s.model.setSettingsOpen(false);
    s.port->deviceList->devices = {};
    s.port->deviceList->gate->open();
    pump();
    EXPECT_EQ(s.model.inputDevices().size(), 2);
    s.port->deviceList->gate.reset();
    s.port->deviceList->announce();
    pump();
    EXPECT_EQ(s.port->deviceList->listed, 3);
}

TEST(CallScreen, ControlsHideDuringAnActiveCallAndInputBringsThemBack)
{
    Screen s(kLooks[0], false, 60);
    auto panel = [&] { return s.scene->item("callControlsPanel"); };
    s.port->set(sessionIn(CallPhase::ringing));
    QTest::qWait(150);
    EXPECT_TRUE(panel()->property("shown").toBool()) << "no hiding before the call runs";

    auto session = sessionIn(CallPhase::active);
    session.activeSince = s.now;
    s.port->set(session);
    QTest::qWait(150);
    EXPECT_FALSE(panel()->property("shown").toBool());
    EXPECT_TRUE(s.scene->item("callKeyboard")->hasActiveFocus());
    s.scene->screenshot("call_screen_controls_hidden");

    // A key only shows them; moving the mouse does too.
    s.scene->press(Qt::Key_Space);
    EXPECT_TRUE(panel()->property("shown").toBool());
    EXPECT_TRUE(s.port->did.empty());
    QTest::qWait(150);
    EXPECT_FALSE(panel()->property("shown").toBool());
    QTest::mouseMove(&s.scene->window(), QPoint(100, 100));
    QTest::mouseMove(&s.scene->window(), QPoint(120, 140));
    s.scene->settleLayout();
    EXPECT_TRUE(panel()->property("shown").toBool());

    // Open settings hold them.
    s.model.setSettingsOpen(true);
    QTest::qWait(150);
    EXPECT_TRUE(panel()->property("shown").toBool());
    s.model.setSettingsOpen(false);
    QTest::qWait(150);
    EXPECT_FALSE(panel()->property("shown").toBool());

    // Accessible navigation switched on during the call shows them for good; off, they hide again.
    QAccessible::setActive(true);
    EXPECT_TRUE(s.model.accessible());
    QTest::qWait(150);
    EXPECT_TRUE(panel()->property("shown").toBool());
    QAccessible::setActive(false);
    EXPECT_FALSE(s.model.accessible());
    QTest::qWait(150);
    EXPECT_FALSE(panel()->property("shown").toBool());

    // With accessible navigation they never hide.
    Screen a(kLooks[0], true, 60);
    a.port->set(session);
    QTest::qWait(150);
    EXPECT_TRUE(a.scene->item("callControlsPanel")->property("shown").toBool());
}

// Working the controls with the keyboard is input too: Enter, Space, Tab and Backtab that a
// control takes keep the controls shown and the keyboard where it is, however long it goes on.
TEST(CallScreen, KeysThatWorkTheControlsKeepThemShown)
{
    struct Case
    {
        const char *name;
        std::vector<Qt::Key> keys;
        int mutes;
    };
    const Case cases[] = {
        {"enter", {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space}, 3},
        {"tab", {Qt::Key_Tab, Qt::Key_Backtab}, 0},
    };
    const int delay = 400 * testSlowdown();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Screen s(kLooks[1], false, delay);
        s.scene->window().requestActivate();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&s.scene->window()));
        auto session = sessionIn(CallPhase::active);
        session.activeSince = s.now;
        s.port->set(session);
        ASSERT_TRUE(tabTo(*s.scene, "callMuteButton"));
        s.port->did.clear();

        const auto shown
            = [&] { return s.scene->item("callControlsPanel")->property("shown").toBool(); };
        const int presses = keepPressing(*s.scene, c.keys, delay / 4, delay * 3, shown);
        EXPECT_EQ(focusedName(*s.scene).toStdString(), "callMuteButton");
        const auto rounds = presses / int(c.keys.size());
        EXPECT_EQ(s.port->did, std::vector<std::string>(rounds * c.mutes, "toggleMute"));

        // Left alone they hide, and the next Enter only brings them back, with the keyboard on
        // the control that had it, ringed, so that the next Enter presses it again.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !shown(); }, delay * 4));
        EXPECT_EQ(focusedName(*s.scene).toStdString(), "callKeyboard");
        s.port->did.clear();
        s.scene->press(Qt::Key_Return);
        EXPECT_TRUE(shown());
        EXPECT_TRUE(s.port->did.empty());
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return focusedName(*s.scene) == QLatin1String("callMuteButton"); }, 2000))
            << focusedName(*s.scene).toStdString();
        auto *mute = s.scene->item("callMuteButton");
        auto *ring = mute->findChild<QQuickItem *>(QStringLiteral("focusRing"));
        EXPECT_TRUE(ring && ring->isVisible());
        s.scene->press(Qt::Key_Return);
        EXPECT_EQ(s.port->did, std::vector<std::string> {"toggleMute"});
    }
}

TEST(CallScreen, ThePointerOverAControlShowsItsTooltip)
{
    const DesktopHover hover;
    Screen s(kLooks[1]);
    s.port->invitable = true;
    auto session = sessionIn(CallPhase::active);
    session.activeSince = s.now;
    s.port->set(session);
    const struct
    {
        const char *button;
        const char *tooltip;
    } cases[] = {
        {"callInviteButton", "Добавить участника"},
        {"callMuteButton", "Выключить микрофон"},
        {"callHangUpButton", "Завершить"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.button);
        s.scene->settleLayout();
        auto *button = s.scene->item(c.button);
        ASSERT_TRUE(button);
        const auto tooltip = QString::fromUtf8(c.tooltip);
        EXPECT_EQ(s.scene->popupOver(button, tooltip), tooltip);
    }
}

// Hidden controls wait out of sight, slid down below their place, and the pointer's move brings
// them back: they fade in while they slide up. A press that meets a control on its way, barely
// in sight, must not act; once the controls are back in place, a click acts.
TEST(CallScreen, ControlsOnTheirWayBackTakeNoClick)
{
    Screen s(kLooks[1], false, 60);
    auto panel = [&] { return s.scene->item("callControlsPanel"); };
    auto &window = s.scene->window();
    s.port->invitable = true;
    auto session = sessionIn(CallPhase::active);
    session.activeSince = s.now;
    s.port->set(session);
    const auto centre = [](QQuickItem *item) {
        return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
    };
    const auto inside = [&](QPoint at) { return QRect(QPoint(0, 0), window.size()).contains(at); };
    for (const auto *name : {"callInviteButton", "callMuteButton", "callHangUpButton"}) {
        SCOPED_TRACE(name);
        auto *button = s.scene->item(name);
        ASSERT_TRUE(button);
        const auto place = centre(button);
        QTest::mouseMove(&window, QPoint(5, 5));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !panel()->property("shown").toBool(); }, 2000));
        QTest::qWait(300); // the fade and slide are over
        // The pointer comes from below towards the control; the control comes up to meet it.
        const auto waiting = centre(button);
        QTest::mouseMove(
            &window, inside(waiting) ? waiting : QPoint(place.x(), window.height() - 2));
        QTest::qWait(40);
        ASSERT_TRUE(panel()->property("shown").toBool());
        const auto meeting = centre(button);
        // The sanitized build may draw its next frame after the whole slide is over: there
        // the road is walked for memory faults, and the control caught on its way is not.
        if (meeting == place && qEnvironmentVariableIntValue("VESK_TEST_SLOWDOWN") > 1)
            continue;
        ASSERT_NE(meeting, place) << "still on its way";
        QTest::mouseClick(&window, Qt::LeftButton, {}, meeting);
        EXPECT_TRUE(s.port->did.empty()) << s.port->did.front();
        EXPECT_FALSE(s.model.adding()) << "the invite panel opened";
    }

    // Back in place, a click acts.
    s.scene->root()->setProperty("hideDelay", 600'000);
    QTest::mouseMove(&window, QPoint(10, 10));
    QTest::qWait(400);
    s.scene->click(s.scene->item("callInviteButton"));
    EXPECT_TRUE(s.model.adding());
    s.scene->click(s.scene->item("callHangUpButton"));
    EXPECT_EQ(s.port->did, (std::vector<std::string> {"hangUp"}));
}

} // namespace
} // namespace calls::test
