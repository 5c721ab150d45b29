// The microphone and camera tests on the real call media with GStreamer's test sources: the
// loopback carries the test tone so the meter rises, and the camera preview shows the pattern.
#include "call_screen_fakes.h"
#include "core/state/container.h"
#include "features/calls/media/media_sources.h"
#include "features/calls/screens/call_audio_screen_model.h"
#include "features/calls/screens/call_screen_providers.h"
#include "features/calls/screens/call_video_screen_model.h"

#include <QTest>
#include <gtest/gtest.h>

namespace calls::test {
namespace {

class CallTestScreensMedia : public ::testing::Test
{
protected:
    void SetUp() override
    {
        MediaSources::setForTests(MediaSources {true, {"127.0.0.1"}});
        port->realEngine = container.read(callMediaEngineProvider);
    }
    void TearDown() override { MediaSources::setForTests(std::nullopt); }

    // Bounded: at most `limit` of waiting in small steps.
    template <typename F> bool waitFor(F done, std::chrono::milliseconds limit)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < end)
            QTest::qWait(20);
        return done();
    }

    core::state::Container container;
    std::shared_ptr<FakeScreenPort> port = std::make_shared<FakeScreenPort>();
};

TEST_F(CallTestScreensMedia, TheLoopbackCarriesTheTestToneAndTheMeterRises)
{
    auto model = std::make_unique<CallAudioScreenModel>(port);
    model->restart();
    ASSERT_TRUE(waitFor(
        [&] { return model->running() || !model->error().isEmpty(); }, std::chrono::seconds(10)));
    ASSERT_TRUE(model->error().isEmpty()) << model->error().toStdString();
    double highest = 0;
    bool received = false;
    waitFor(
        [&] {
            model->sampleForTest();
            highest = std::max(highest, model->peak());
            received = received || model->receiving();
            return highest > 0.5 && received;
        },
        std::chrono::seconds(10));
    EXPECT_GT(highest, 0.5);
    EXPECT_TRUE(received);
    // Closing the screen lets go of both media.
    model.reset();
    pump();
}

TEST_F(CallTestScreensMedia, TheCameraPreviewShowsTheTestPattern)
{
    CallVideoScreenModel model(port);
    model.open();
    ASSERT_TRUE(waitFor(
        [&] { return model.stream() || !model.error().isEmpty(); }, std::chrono::seconds(10)));
    ASSERT_TRUE(model.error().isEmpty()) << model.error().toStdString();
    auto *stream = qobject_cast<CallVideoStream *>(model.stream());
    ASSERT_TRUE(stream);
    ASSERT_TRUE(
        waitFor([&] { return !stream->currentFrame().isNull(); }, std::chrono::seconds(10)));
    // The test pattern's moving ball on its dark ground: not a blank picture. Later frames too,
    // in case the first one comes before the ball is drawn.
    const auto patterned = [](const QImage &frame) {
        const QColor ground = frame.pixelColor(0, 0);
        for (int y = 0; y < frame.height(); y += 4) {
            for (int x = 0; x < frame.width(); x += 4) {
                if (frame.pixelColor(x, y) != ground)
                    return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(
        waitFor([&] { return patterned(stream->currentFrame()); }, std::chrono::seconds(10)));
}

} // namespace
} // namespace calls::test
