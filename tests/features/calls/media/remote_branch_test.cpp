// The pieces a remote track's playback branch is built from, in pipelines that already play. A
// sink still waiting for its first frame (behind a closed valve, or before a keyframe) must not
// take the pipeline back to paused, or every branch added after it stalls and fills the queue
// webrtcbin pushes into; and that queue must never hold webrtcbin's streaming thread, whose stream
// lock the engine's own thread takes to end a stream while the main thread waits on the engine.
#include "features/calls/media/gst_support.h"
#include "features/calls/media/gst_video_stream.h"
#include "features/calls/media/media_elements.h"
#include "features/calls/media/media_sources.h"

#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <thread>

namespace calls {
namespace {

using namespace std::chrono_literals;

GstPadProbeReturn countBuffer(GstPad *, GstPadProbeInfo *, gpointer data)
{
    ++*static_cast<std::atomic<int> *>(data);
    return GST_PAD_PROBE_OK;
}

GstState stateOf(GstElement *element)
{
    GstState state = GST_STATE_VOID_PENDING;
    gst_element_get_state(element, &state, nullptr, 0);
    return state;
}

// A tee of a live tone that plays into one branch; branches join it later.
struct Playing
{
    GstElement *pipeline = nullptr;
    GstElement *tee = nullptr;

    Playing()
    {
        pipeline = gst_parse_launch(
            "audiotestsrc is-live=true ! tee name=t ! queue ! fakesink sync=true async=false",
            nullptr);
        tee = gst_bin_get_by_name(GST_BIN(pipeline), "t");
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
    }
    ~Playing()
    {
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(tee);
        gst_object_unref(pipeline);
    }

    // Adds the chain, sink end first, and feeds it from the tee.
    void join(std::initializer_list<GstElement *> chain)
    {
        ASSERT_TRUE(gst::addAndLink(GST_BIN(pipeline), chain));
        for (auto it = std::rbegin(chain); it != std::rend(chain); ++it)
            gst_element_sync_state_with_parent(*it);
        auto *from = gst_element_request_pad_simple(tee, "src_%u");
        auto *to = gst_element_get_static_pad(*chain.begin(), "sink");
        ASSERT_EQ(gst_pad_link(from, to), GST_PAD_LINK_OK);
        gst_object_unref(to);
        gst_object_unref(from);
    }
};

TEST(RemoteBranch, ASinkStillWaitingForItsFirstFrameHoldsBackNoBranchAddedAfterIt)
{
    ASSERT_TRUE(gst::ready());
    struct Case
    {
        const char *name;
        bool testSources;
        std::function<GstElement *()> sink;
    };
    const std::vector<Case> cases {
        {"a video frame relay", true,
            [] {
                auto *sink = gst::make("appsink");
                FrameRelay::attach(std::make_shared<FrameRelay>(), sink);
                return sink;
            }},
        {"the test speaker", true, [] { return gst::speaker(""); }},
        {"the default speaker", false, [] { return gst::speaker(""); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        MediaSources::setForTests(MediaSources {c.testSources, {}});
        Playing playing;
        ASSERT_EQ(gst_element_get_state(playing.pipeline, nullptr, nullptr, 5 * GST_SECOND),
            GST_STATE_CHANGE_SUCCESS);
        auto *valve = gst::make("valve");
        g_object_set(valve, "drop", TRUE, nullptr);
        auto *waiting = c.sink();
        ASSERT_NE(waiting, nullptr);
        playing.join({gst::remoteQueue(), valve, waiting});

        // The next remote track's branch, counted where it plays.
        MediaSources::setForTests(MediaSources {true, {}});
        auto *speaker = gst::speaker("");
        std::atomic<int> played {0};
        auto *pad = gst_element_get_static_pad(speaker, "sink");
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, countBuffer, &played, nullptr);
        gst_object_unref(pad);
        playing.join({gst::remoteQueue(), speaker});

        const auto until = std::chrono::steady_clock::now() + 5s;
        while (played < 20 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(20ms);
        EXPECT_GE(played, 20) << "the later branch stalled";
        EXPECT_EQ(stateOf(playing.pipeline), GST_STATE_PLAYING);
        EXPECT_EQ(stateOf(speaker), GST_STATE_PLAYING);
    }
    MediaSources::setForTests(std::nullopt);
}

// webrtcbin ends a remote stream by sending an end-of-stream into the pad that feeds the branch,
// under its own lock: that waits for the pad's stream lock, held by whoever pushes through it.
TEST(RemoteBranch, ItsQueueNeverHoldsTheThreadThatFeedsItWhileThePlaybackStalls)
{
    ASSERT_TRUE(gst::ready());
    auto *pipeline = gst_parse_launch(
        "audiotestsrc is-live=true samplesperbuffer=160 ! identity name=entry", nullptr);
    auto *entry = gst_bin_get_by_name(GST_BIN(pipeline), "entry");
    auto *queue = gst::remoteQueue();
    auto *sink = gst::playsAtOnce(gst::make("fakesink"));
    ASSERT_TRUE(gst::addAndLink(GST_BIN(pipeline), {queue, sink}));
    ASSERT_TRUE(gst_element_link(entry, queue));
    // The playback stalls: no sound leaves the queue.
    auto *out = gst_element_get_static_pad(queue, "src");
    const auto blocked = gst_pad_add_probe(
        out, GstPadProbeType(GST_PAD_PROBE_TYPE_BLOCK | GST_PAD_PROBE_TYPE_BUFFER),
        [](GstPad *, GstPadProbeInfo *, gpointer) { return GST_PAD_PROBE_OK; }, nullptr, nullptr);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    std::this_thread::sleep_for(1500ms); // past the queue's 200 packets

    auto *in = gst_element_get_static_pad(entry, "sink");
    auto ending = std::async(
        std::launch::async, [in] { return gst_pad_send_event(in, gst_event_new_eos()); });
    const bool ended = ending.wait_for(3s) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the end of the stream waited for the stalled playback";
    gst_pad_remove_probe(out, blocked); // lets a stuck sender through, so the test ends
    EXPECT_TRUE(ending.get());

    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(in);
    gst_object_unref(out);
    gst_object_unref(entry);
    gst_object_unref(pipeline);
}

} // namespace
} // namespace calls
