// Frame encryption on real encoders and decoders: Opus and VP8 frames sealed after the encoder and
// opened before the decoder in one pipeline; a decoder behind the wrong key gets nothing.
#include "features/calls/group/sfu_frame_probe.h"
#include "features/calls/media/gst_support.h"

#include <gtest/gtest.h>

namespace calls::test {
namespace {

// What one pipeline run produced. The defaults are also the result when the description fails to
// parse. An error message or a timeout leaves finished false, so zero counts can be told from a
// run that broke off.
struct Outcome
{
    std::uint64_t sealed = 0;
    std::uint64_t opened = 0;
    std::uint64_t dropped = 0;
    int decoded = 0;
    bool finished = false;
};

// The lookup and the pad getter each return a new reference. The element's is dropped here, while
// the pad's passes to the caller, who must unref it. The name must belong to an element in the
// description.
GstPad *sourcePad(GstElement *pipeline, const char *name)
{
    GstElement *element = gst_bin_get_by_name(GST_BIN(pipeline), name);
    GstPad *pad = gst_element_get_static_pad(element, "src");
    gst_object_unref(element);
    return pad;
}

// enc, mid and dec name the encoder, the hop standing for the unit, and the decoder.
Outcome run(const char *description, SfuFrameCodec codec, const SfuFrameKey *sendKey,
    const SfuFrameKey &receiveKey)
{
    Outcome outcome;
    GError *error = nullptr;
    GstElement *pipeline = gst_parse_launch(description, &error);
    if (!pipeline) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
        return outcome;
    }
    GstPad *encoded = sourcePad(pipeline, "enc");
    GstPad *forwarded = sourcePad(pipeline, "mid");
    GstPad *decoded = sourcePad(pipeline, "dec");
    {
        // The inner scope destroys both probes while the pad references are still held.
        SfuFrameProbe seal(encoded, SfuFrameProbe::Direction::Seal, codec);
        SfuFrameProbe open(forwarded, SfuFrameProbe::Direction::Open, codec);
        // Both sides use index 4, so a wrong key is found at its index and fails on
        // authentication, not as an unknown index. A null sendKey leaves the sealing side without
        // a key.
        if (sendKey)
            seal.setKey(4, *sendKey);
        open.setKey(4, receiveKey);
        // A lambda without captures converts to the C callback type, so the counter travels as
        // user data. It is incremented on a streaming thread.
        gst_pad_add_probe(
            decoded, GST_PAD_PROBE_TYPE_BUFFER,
            [](GstPad *, GstPadProbeInfo *, gpointer count) {
                ++*static_cast<int *>(count);
                return GST_PAD_PROBE_OK;
            },
            &outcome.decoded, nullptr);
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
        // The wait is bounded at ten seconds and yields null on timeout, hence the null checks
        // below.
        GstBus *bus = gst_element_get_bus(pipeline);
        GstMessage *message = gst_bus_timed_pop_filtered(
            bus, 10 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
        outcome.finished = message && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS;
        if (message)
            gst_message_unref(message);
        gst_object_unref(bus);
        // Going to NULL stops the streaming threads, so the counters are final when read and
        // nothing touches outcome after the return.
        gst_element_set_state(pipeline, GST_STATE_NULL);
        outcome.sealed = seal.passed();
        outcome.opened = open.passed();
        outcome.dropped = open.dropped();
    }
    gst_object_unref(encoded);
    gst_object_unref(forwarded);
    gst_object_unref(decoded);
    gst_object_unref(pipeline);
    return outcome;
}

TEST(SfuFrameProbe, OnlyTheSendersKeyLetsTheDecoderSeeFrames)
{
    ASSERT_TRUE(gst::ready());
    const auto right = SfuFrameKey::derive(std::vector<std::uint8_t>(32, 7));
    const auto wrong = SfuFrameKey::derive(std::vector<std::uint8_t>(32, 8));
    // A limited num-buffers makes the source end the stream. At the default 1024 samples a buffer,
    // 25 buffers hold 25600 samples, or about 27 Opus frames of 20 ms, well above the ten checked
    // below.
    const char *audio = "audiotestsrc num-buffers=25 ! audio/x-raw,rate=48000,channels=1 ! "
                        "opusenc name=enc ! queue name=mid ! opusdec name=dec ! fakesink";
    const char *video = "videotestsrc num-buffers=20 ! video/x-raw,width=160,height=120,"
                        "framerate=15/1 ! vp8enc name=enc deadline=1 ! queue name=mid ! "
                        "vp8dec name=dec ! fakesink";
    const struct
    {
        const char *why;
        const char *pipeline;
        SfuFrameCodec codec;
        // The table holds a pointer and a reference to the keys, not copies, so both keys must
        // outlive it.
        const SfuFrameKey *sendKey;
        const SfuFrameKey &receiveKey;
        bool decodes;
    } cases[] = {
        {"opus, the sender's key", audio, SfuFrameCodec::Opus, &right, right, true},
        {"vp8, the sender's key", video, SfuFrameCodec::Vp8, &right, right, true},
        {"opus, another key", audio, SfuFrameCodec::Opus, &right, wrong, false},
        {"vp8, another key", video, SfuFrameCodec::Vp8, &right, wrong, false},
        {"vp8, the sender has no key yet", video, SfuFrameCodec::Vp8, nullptr, right, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        const auto outcome = run(c.pipeline, c.codec, c.sendKey, c.receiveKey);
        // Needed for the refused cases too: without it, zero decoded frames could just mean a
        // stalled pipeline.
        EXPECT_TRUE(outcome.finished);
        if (c.decodes) {
            EXPECT_GT(outcome.sealed, 10u);
            EXPECT_EQ(outcome.opened, outcome.sealed);
            EXPECT_EQ(outcome.dropped, 0u);
            EXPECT_EQ(outcome.decoded, static_cast<int>(outcome.opened));
        } else {
            EXPECT_EQ(outcome.opened, 0u);
            EXPECT_EQ(outcome.decoded, 0);
            // Without a sending key this compares 0 with 0, as frames stopped at the sealing probe
            // count in neither number.
            EXPECT_EQ(outcome.dropped, outcome.sealed) << "every frame that left was refused";
        }
        if (!c.sendKey) {
            EXPECT_EQ(outcome.sealed, 0u) << "nothing leaves without a key";
        }
    }
}

} // namespace
} // namespace calls::test
