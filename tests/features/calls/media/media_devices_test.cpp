// The device layer the screens use, on the test sources: the listed devices by kind, a camera
// preview that delivers frames until it is released, and an unknown camera refused.
#include "features/calls/domain/call_failure.h"
#include "features/calls/media/media_devices.h"
#include "features/calls/media/media_sources.h"
#include "settle.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

namespace calls {
namespace {

using namespace std::chrono_literals;

// The override is static state shared by the whole process, so TearDown clears it; otherwise later
// tests would inherit the test sources.
class MediaDevicesTest : public ::testing::Test
{
protected:
    void SetUp() override { MediaSources::setForTests(MediaSources {true, {}}); }
    void TearDown() override { MediaSources::setForTests(std::nullopt); }
};

TEST_F(MediaDevicesTest, ListsEveryKindWithIdsAndLabels)
{
    const auto devices = makeMediaDevices()->list();
    // Asks for at least one device of each kind with both an id and a label, whatever else is
    // listed.
    for (const char *kind : {"audioinput", "audiooutput", "videoinput"}) {
        SCOPED_TRACE(kind);
        EXPECT_TRUE(std::any_of(devices.begin(), devices.end(), [&](const MediaDevice &device) {
            return device.kind == kind && !device.id.empty() && !device.label.empty();
        }));
    }
}

TEST_F(MediaDevicesTest, ACameraPreviewDeliversFramesUntilReleased)
{
    const auto devices = makeMediaDevices();
    // The empty id takes the default camera, which reports "user"; the named one reports
    // "environment". The second round also shows that a camera can be captured after another was
    // released.
    for (const char *id : {"", "test-camera-environment"}) {
        SCOPED_TRACE(id);
        const auto captured = settle(devices->captureCamera(id, true));
        ASSERT_TRUE(captured.succeeded());
        const auto stream = *captured.value;
        QSignalSpy frames(stream.get(), &CallVideoStream::frameChanged);
        ASSERT_TRUE(spinUntil([&] { return frames.size() >= 3; }, 5s));
        EXPECT_EQ(stream->currentFrame().size(), QSize(320, 180));
        EXPECT_EQ(stream->facingMode(), std::string(id).empty() ? "user" : "environment");

        devices->release(stream);
        EXPECT_EQ(stream->trackCount(), 0);
        // The predicate is never true, so this waits out its 200 ms and lets frames already on
        // their way arrive. Only then is the count taken, and the next 300 ms must add nothing to
        // it.
        spinUntil([] { return false; }, 200ms);
        const auto seen = frames.size();
        spinUntil([] { return false; }, 300ms);
        EXPECT_EQ(frames.size(), seen) << "frames after release";
        EXPECT_FALSE(stream->currentFrame().isNull()) << "the last frame stays";
    }
}

TEST_F(MediaDevicesTest, AnUnknownCameraIsRefused)
{
    const auto captured = settle(makeMediaDevices()->captureCamera("no-such-camera", true));
    const auto failure = captured.failure<CallFailure>();
    ASSERT_TRUE(failure.has_value());
    // Compared word for word, so rewording the message means changing this test too.
    EXPECT_EQ(failure->message(), "Нет доступа к камере.");
}

} // namespace
} // namespace calls
