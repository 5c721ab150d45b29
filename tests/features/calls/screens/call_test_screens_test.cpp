// The microphone and camera tests of the settings: the loopback through two call media with its
// meter, the camera preview, device choices, failures, and what a call that begins does to them.
#include "call_screen_fakes.h"
#include "features/calls/screens/call_audio_screen_model.h"
#include "features/calls/screens/call_video_screen_model.h"
#include "qml_scene.h"
#include "screen_looks.h"

#include <QQuickItem>
#include <gtest/gtest.h>

namespace calls::test {
namespace {

// Two fixtures, Audio and Video, each join a real screen model to a fake port and fake media
// engine and load a QML scene around it. A test drives the model, the port or the scene, calls
// pump() so that pending work runs, and then compares what the engine recorded, the model's state
// and the texts on screen. Gates hold openings back so that overlapping starts can be staged.
// Tests that loop over kLooks build a new fixture for each look, so no state passes between them.
const char kAudioScene[] = R"(
import QtQuick
import Vesk.Presentation
import App.Calls
CallAudioScreen {
    required property real scale
    Component.onCompleted: Theme.textScale = scale
}
)";

// The required properties are filled from the map that the Video fixture passes, so the names must
// match on both sides. The box keeps 16 pixels free on each side of a small window: a width of 360
// gives 328, while 472 and more give 440.
const char kVideoScene[] = R"(
import QtQuick
import Vesk.Presentation
import App.Calls
Rectangle {
    id: root
    required property CallVideoScreenModel screenModel
    required property real scale
    color: "#80000000"
    Component.onCompleted: Theme.textScale = scale
    CallVideoScreen {
        anchors.centerIn: parent
        width: Math.min(440, parent.width - 32)
        height: Math.min(560, parent.height - 32)
        dialog: true
        screenModel: root.screenModel
    }
}
)";

// A missing item yields a marker instead of a null dereference, so a failed comparison prints what
// went wrong.
QString text(app_testing::QmlScene &scene, const char *name)
{
    auto *item = scene.item(name);
    return item ? item->property("text").toString() : QStringLiteral("<missing>");
}

// Layout is settled first so that visibility is read after pending changes. A missing item counts
// as not shown, and so does one whose parent is hidden.
bool shows(app_testing::QmlScene &scene, const char *name)
{
    scene.settleLayout();
    auto *item = scene.item(name);
    return item && item->isVisible();
}

struct Audio
{
    explicit Audio(const Look &look = kLooks[0])
    {
        // The test samples by hand: the meter's own ticks would decay it between reads.
        model->setSampleIntervalForTest(600'000);
        // The second microphone has no label on purpose: it exercises the substitute name.
        engine()->devices
            = {{"mic-1", "Встроенный микрофон", "audioinput"}, {"mic-2", "", "audioinput"},
                {"default", "По умолчанию", "audiooutput"}, {"out-1", "Наушники", "audiooutput"}};
        scene = std::make_unique<app_testing::QmlScene>(kAudioScene, look.size,
            QVariantMap {
                {"screenModel", QVariant::fromValue(model.get())}, {"scale", look.textScale}});
        pump();
    }
    // The fake that lists the devices also opens the media, so one object holds both the setup and
    // the record of calls. The port owns it.
    FakeMediaEngine *engine() { return port->deviceList.get(); }
    // A start opens the sender first and the receiver second, so the last two entries are the
    // newest pair. Call these only after a start has opened both: with fewer than two entries the
    // index wraps round.
    FakeTestMedia &sender() { return *engine()->media.at(engine()->media.size() - 2); }
    FakeTestMedia &receiver() { return *engine()->media.back(); }
    // Takes one meter sample by hand. The sender reports the microphone level, the receiver the
    // packets and the level that arrived. The packet number is a running total, so passing the
    // same value twice means that nothing new came.
    void read(double input, double output, std::int64_t packets)
    {
        sender().levels = {input, 0, 0};
        receiver().levels = {0, packets, output};
        model->sampleForTest();
        pump();
    }

    // The order matters: the model is built from the port, and destruction runs backwards, so the
    // scene goes before the model it shows.
    std::shared_ptr<FakeScreenPort> port = std::make_shared<FakeScreenPort>();
    std::unique_ptr<CallAudioScreenModel> model = std::make_unique<CallAudioScreenModel>(port);
    std::unique_ptr<app_testing::QmlScene> scene;
};

TEST(CallAudioScreen, LoudnessReadsZeroAtSixtyDecibelsDownAndOneAtFullScale)
{
    // The scale is 1 + 20 * log10(x) / 60, held within 0 and 1. For 0.01 that is -40 dB, so 1 - 40
    // / 60 = 1/3. Zero and negative input have no logarithm and must read 0.
    const std::pair<double, double> cases[]
        = {{0, 0}, {0.001, 0}, {0.01, 1.0 / 3}, {0.1, 2.0 / 3}, {1, 1}, {4, 1}, {-1, 0}};
    for (const auto &[x, loudness] : cases) {
        SCOPED_TRACE(x);
        EXPECT_NEAR(callLoudness(x), loudness, 1e-9);
    }
}

TEST(CallAudioScreen, ALoopbackJoinsTwoMediaAndTheMeterFollowsWhatArrives)
{
    for (const auto &look : kLooks) {
        SCOPED_TRACE(look.name);
        Audio a(look);
        a.port->chosen[CallDeviceSlot::input] = "gone-mic"; // no longer listed
        a.port->chosen[CallDeviceSlot::output] = "out-1";
        a.model->restart();
        pump();
        // Each restart opens a pair; the last pair is the one running.
        ASSERT_GE(a.engine()->media.size(), 2u);
        EXPECT_EQ(a.engine()->opened.back(), "receive |out-1");
        // The stored id is still passed to the engine although the list lacks it; only the
        // displayed name falls back.
        EXPECT_EQ(a.engine()->opened[a.engine()->opened.size() - 2], "send gone-mic|out-1");
        EXPECT_EQ(a.receiver().answered, "offer");
        EXPECT_EQ(a.sender().applied, "answer");
        // Both media were told twice, each time to stay silent, so nothing is audible until the
        // user asks for it.
        EXPECT_EQ(a.sender().playback, std::vector<bool>({false, false}));
        EXPECT_EQ(a.receiver().playback, std::vector<bool>({false, false}));
        EXPECT_TRUE(a.model->samplingForTest());
        // The missing microphone shows as the system's, and unnamed devices get a name.
        EXPECT_EQ(a.scene->item("callAudioInputBox")->property("displayText").toString(),
            "Как в системе");
        // Index 2 is the second microphone, since one entry stands ahead of the listed devices.
        EXPECT_EQ(a.model->inputs().at(2).toMap()["label"].toString(), "Устройство");
        EXPECT_EQ(a.model->outputs().size(), 2);
        EXPECT_EQ(text(*a.scene, "callAudioStatus"), "Ждём звук…");

        // 0.0005 is about -66 dB, below the floor of the scale, hence exactly 0.
        a.read(0.0005, 0, 0); // silence
        EXPECT_EQ(a.model->level(), 0);
        // The input of 0.5 alone would read about 0.9, so a peak of 1.0 proves that the receiver's
        // level was used.
        a.read(0.5, 1.0, 10); // loud, and packets arrive: the received level counts
        EXPECT_EQ(a.model->peak(), 1.0);
        EXPECT_TRUE(a.model->receiving());
        EXPECT_EQ(
            text(*a.scene, "callAudioStatus"), "Звук проходит через шифрованный канал звонка.");
        a.scene->screenshot(QStringLiteral("call_audio_screen_%1").arg(look.name));
        // Each quiet sample leaves 95 percent of the peak: 1.0, then 0.95, then 0.9025. One extra
        // automatic tick would break these numbers.
        a.read(0.0, 0, 10); // quiet again, nothing new arrived
        EXPECT_NEAR(a.model->peak(), 0.95, 1e-9);
        EXPECT_FALSE(a.model->receiving());
        a.read(0.0, 0, 10);
        EXPECT_NEAR(a.model->peak(), 0.95 * 0.95, 1e-9);

        // Hearing oneself reaches the receiver only.
        a.scene->click(a.scene->item("callAudioHearSelf"));
        EXPECT_EQ(a.receiver().playback.back(), true);
        EXPECT_EQ(a.sender().playback.back(), false);
    }
}

TEST(CallAudioScreen, ACallThatBeginsStopsTheRunningTest)
{
    Audio a;
    a.model->restart();
    pump();
    ASSERT_TRUE(a.model->running());
    // Only the port's session changes here; the model has to notice it and close both media by
    // itself.
    a.port->set(sessionIn(CallPhase::incoming));
    pump();
    EXPECT_TRUE(a.sender().closed);
    EXPECT_TRUE(a.receiver().closed);
    EXPECT_FALSE(a.model->running());
    EXPECT_FALSE(a.model->samplingForTest());
    EXPECT_TRUE(shows(*a.scene, "callAudioDuringCall"));
    a.scene->screenshot("call_audio_screen_during_call");

    // A restart during the call opens nothing.
    const auto opened = a.engine()->opened.size();
    a.model->restart();
    pump();
    EXPECT_EQ(a.engine()->opened.size(), opened);
}

TEST(CallAudioScreen, TwoQuickRestartsLeaveOneLoopbackAndTheEarlierIsClosed)
{
    Audio a;
    pump();
    // From here on openings wait at the latch, so both restarts are under way together when it
    // opens. The pump before it lets the fixture's own work finish first.
    a.engine()->openGate = std::make_shared<CallLatch>();
    a.model->restart();
    a.model->restart();
    pump();
    a.engine()->openGate->open();
    pump(20);
    int open = 0;
    for (const auto &m : a.engine()->media)
        open += m->closed ? 0 : 1;
    // One loopback is two media. Four would mean that the earlier pair was left running, zero that
    // both were dropped.
    EXPECT_EQ(open, 2);
    EXPECT_TRUE(a.model->running());
    EXPECT_FALSE(a.model->starting());
}

TEST(CallAudioScreen, AFailedStartShowsWhyAndLeavesTheSwitchOff)
{
    struct Case
    {
        const char *name;
        bool callFailure;
        const char *text;
    };
    // A call failure and any other failure take different paths to the text: the second gets a
    // general sentence about the microphone.
    const Case cases[] = {
        {"call failure", true, "Нет доступа к микрофону."},
        {"other failure", false, "Не удалось открыть микрофон."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Audio a;
        a.engine()->openFails = true;
        a.engine()->openFailsOddly = !c.callFailure;
        a.model->restart();
        pump(20);
        EXPECT_EQ(text(*a.scene, "callAudioError"), QString::fromUtf8(c.text));
        EXPECT_FALSE(a.scene->item("callAudioHearSelf")->isEnabled());
        EXPECT_FALSE(shows(*a.scene, "callAudioStatus"));
        EXPECT_EQ(a.model->peak(), 0);
        // What did open is closed again.
        for (const auto &m : a.engine()->media)
            EXPECT_TRUE(m->closed);
    }
}

TEST(CallAudioScreen, ChoosingADeviceStoresItAndRestartsWithIt)
{
    Audio a;
    a.model->restart();
    pump();
    // Saving fails here, yet the choice must still take effect: the loopback restarts with mic-1,
    // and the line for opening errors stays hidden.
    a.port->storeAnswer = "Не удалось сохранить настройку. Она действует до перезапуска.";
    a.model->chooseInput("mic-1");
    pump(20);
    EXPECT_EQ(a.port->chosen[CallDeviceSlot::input], "mic-1");
    EXPECT_EQ(a.engine()->opened[a.engine()->opened.size() - 2], "send mic-1|");
    EXPECT_EQ(a.scene->item("callAudioInputBox")->property("displayText").toString(),
        "Встроенный микрофон");
    EXPECT_FALSE(shows(*a.scene, "callAudioError"));
    EXPECT_EQ(text(*a.scene, "callAudioSystemHint").contains("macOS"), false);
}

struct Video
{
    explicit Video(const Look &look = kLooks[0])
    {
        port->deviceList->devices = {{"cam-1", "Веб-камера", "videoinput"},
            {"cam-2", "", "videoinput"}, {"mic-1", "Микрофон", "audioinput"}};
        scene = std::make_unique<app_testing::QmlScene>(kVideoScene, look.size,
            QVariantMap {
                {"screenModel", QVariant::fromValue(model.get())}, {"scale", look.textScale}});
        // Once this returns, one camera has already been opened without a call to open(). Tests
        // that count openings or releases have to include it.
        pump();
    }
    FakeMediaEngine *engine() { return port->deviceList.get(); }

    std::shared_ptr<FakeScreenPort> port = std::make_shared<FakeScreenPort>();
    std::unique_ptr<CallVideoScreenModel> model = std::make_unique<CallVideoScreenModel>(port);
    std::unique_ptr<app_testing::QmlScene> scene;
};

TEST(CallVideoScreen, ThePreviewShowsTheChosenCameraMirrored)
{
    for (const auto &look : kLooks) {
        SCOPED_TRACE(look.name);
        Video v(look);
        ASSERT_EQ(v.engine()->cameras.size(), 1u);
        // No camera is chosen yet, so the id after the word is empty.
        EXPECT_EQ(v.engine()->opened, std::vector<std::string>({"camera "}));
        EXPECT_TRUE(shows(*v.scene, "callVideoPreview"));
        // One leading entry plus two cameras; the microphone in the device list must not appear.
        EXPECT_EQ(v.model->cameras().size(), 3);
        EXPECT_EQ(v.model->cameras().at(2).toMap()["label"].toString(), "Камера");
        v.scene->screenshot(QStringLiteral("call_video_screen_%1").arg(look.name));

        // A call that begins releases the camera at once.
        v.port->set(sessionIn(CallPhase::incoming));
        pump();
        ASSERT_EQ(v.engine()->released.size(), 1u);
        EXPECT_EQ(v.engine()->released[0], v.engine()->cameras[0]);
        EXPECT_EQ(text(*v.scene, "callVideoPreviewText"), "Проверка недоступна во время звонка.");
        EXPECT_FALSE(v.scene->item("callVideoRestart")->isEnabled());
        EXPECT_FALSE(v.scene->item("callVideoCameraBox")->isEnabled());
    }
}

TEST(CallVideoScreen, AChoiceWhileOpeningDropsTheEarlierStreamAndSaysWhenSavingFailed)
{
    Video v;
    // The gate is set after the fixture's opening has finished, so it holds only the next two: the
    // one from open() and the one from chooseCamera().
    v.engine()->cameraGate = std::make_shared<CallLatch>();
    v.model->open();
    pump();
    v.port->storeAnswer = "Не удалось сохранить настройку. Она действует до перезапуска.";
    v.model->chooseCamera("cam-1");
    pump();
    v.engine()->cameraGate->open();
    pump(20);
    EXPECT_EQ(text(*v.scene, "noticeText"),
        "Не удалось сохранить настройку. Она действует до перезапуска.");
    // Three openings in all: the first finished, the second dropped, the third kept.
    ASSERT_EQ(v.engine()->cameras.size(), 3u);
    EXPECT_EQ(v.engine()->opened.back(), "camera cam-1");
    EXPECT_EQ(v.model->stream(), v.engine()->cameras.back().get());
    // Both streams that lost their place are given back: the one shown at first and the one
    // overtaken while opening.
    EXPECT_EQ(v.engine()->released.size(), 2u);
    EXPECT_EQ(
        v.scene->item("callVideoCameraBox")->property("displayText").toString(), "Веб-камера");
}

TEST(CallVideoScreen, ACameraThatFailsToOpenSaysSo)
{
    Video v;
    // The first opening has already succeeded, so this also checks that the failure text replaces
    // a working preview.
    v.engine()->cameraFails = true;
    v.model->open();
    pump();
    EXPECT_EQ(text(*v.scene, "callVideoPreviewText"),
        "Не удалось открыть камеру. Проверьте разрешение и подключение.");
    v.scene->screenshot("call_video_screen_failed");
}

} // namespace
} // namespace calls::test
