// VP8 over RTP for sealed frames: packets put back byte-exact, a frame with a lost packet never
// reaches the opener, and in a real pipeline the elements carry sealed frames from encoder to
// decoder where the stock payloader could not.
#include "features/calls/group/sfu_frame_probe.h"
#include "features/calls/group/sfu_vp8_rtp.h"
#include "features/calls/media/gst_support.h"

#include <gtest/gtest.h>
#include <numeric>

namespace calls::test {
namespace {

// Checks a VP8 packetizer and reassembler first by direct calls, then inside a GStreamer pipeline.
// In the direct tests frame() makes recognisable bytes, send() cuts them into numbered packets,
// and the reassembler takes these one by one, returning a frame on the packet that completes it.
// The sequence counter belongs to the test and runs on across frames, so a skipped packet leaves a
// gap the reassembler can see. runPipeline() puts a sealing probe before the payloader and an
// opening probe after the depayloader, and returns the counts that the last test compares.
std::vector<std::uint8_t> frame(std::size_t size, bool key, std::uint8_t seed)
{
    std::vector<std::uint8_t> bytes(size);
    // The bytes count up from seed and wrap after 255, so a swapped, missing or repeated piece
    // changes the content.
    std::iota(bytes.begin(), bytes.end(), seed);
    // In VP8 the low bit of the first byte is 0 for a key frame and 1 for a delta frame. It is
    // forced here because seed alone would make odd seeds deltas; a seed of 9 with key set starts
    // with 8. An empty frame has no byte to mark.
    if (!bytes.empty())
        bytes[0] = key ? std::uint8_t(bytes[0] & 0xfe) : std::uint8_t(bytes[0] | 0x01);
    return bytes;
}

struct Sent
{
    std::vector<std::uint8_t> payload;
    std::uint16_t sequence;
    bool marker;
};

// The caller's counter is advanced by reference, one step per packet, so successive calls number
// their packets without a gap. Being 16 bits wide, it goes from 65535 to 0 as RTP sequence numbers
// do.
std::vector<Sent> send(SfuVp8Packetizer &packetizer, const std::vector<std::uint8_t> &data,
    std::size_t maxPayload, std::uint16_t &sequence)
{
    std::vector<Sent> sent;
    for (auto &packet : packetizer.packetize(data, maxPayload))
        sent.push_back({std::move(packet.payload), sequence++, packet.marker});
    return sent;
}

TEST(SfuVp8Rtp, FramesComeBackByteExactWhateverTheirSize)
{
    constexpr std::size_t kMax = 100; // 96 bytes of frame per packet
    const struct
    {
        std::size_t size;
        bool key;
        // The size divided by 96, rounded up: 97 bytes need 2 packets, 289 need 4, and 5000 need
        // 53 because 52 packets hold only 4992.
        std::size_t packets;
    } cases[] = {
        {1, false, 1},
        {10, true, 1},
        {96, false, 1},
        {97, true, 2},
        {96 * 3 + 1, true, 4},
        {5000, false, 53},
    };
    SfuVp8Packetizer packetizer(0x1234);
    SfuVp8Reassembler reassembler;
    // The opening key frame takes 65530 and the first four cases 65531 to 65535, so the 289-byte
    // frame is the first one numbered from 0.
    std::uint16_t sequence = 65530; // the sequence wraps on the way
    // The reassembler starts at a key frame.
    for (const auto &packet : send(packetizer, frame(20, true, 9), kMax, sequence))
        reassembler.push(packet.payload, packet.sequence, packet.marker);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        const auto data = frame(c.size, c.key, std::uint8_t(c.size));
        const auto packets = send(packetizer, data, kMax, sequence);
        ASSERT_EQ(packets.size(), c.packets);
        std::optional<SfuVp8Reassembler::Frame> out;
        for (std::size_t i = 0; i < packets.size(); ++i) {
            EXPECT_LE(packets[i].payload.size(), kMax);
            EXPECT_EQ(packets[i].marker, i + 1 == packets.size()) << "marker on the last only";
            EXPECT_EQ(bool(packets[i].payload[0] & 0x10), i == 0) << "start bit on the first";
            auto done
                = reassembler.push(packets[i].payload, packets[i].sequence, packets[i].marker);
            // A frame may come out only on its last packet; an earlier result would mean a partial
            // frame was handed over.
            EXPECT_EQ(done.has_value(), i + 1 == packets.size());
            if (done)
                out = std::move(done);
        }
        ASSERT_TRUE(out);
        EXPECT_EQ(out->data, data);
        EXPECT_EQ(out->keyFrame, c.key);
    }
    // One reassembler has carried all the frames, so a wrap mistaken for a loss would show up here
    // as a drop or a key frame request.
    EXPECT_EQ(reassembler.droppedFrames(), 0u);
    EXPECT_FALSE(reassembler.takeKeyFrameRequest());
}

TEST(SfuVp8Rtp, PictureIdsRunOnAndWrapAtFifteenBits)
{
    SfuVp8Packetizer packetizer(0x7ffe);
    std::vector<int> ids;
    for (int i = 0; i < 3; ++i) {
        // At 96 bytes per packet, 150 bytes make two packets, so front() and back() below are
        // different packets.
        const auto packets = packetizer.packetize(frame(150, true, 1), 100);
        for (const auto &packet : packets) {
            // Fatal on a mismatch, because the reads of bytes 2 and 3 as a picture id hold only
            // for this descriptor layout.
            ASSERT_EQ(packet.payload[1], 0x80) << "picture id present";
            ASSERT_TRUE(packet.payload[2] & 0x80) << "the 15-bit form";
        }
        // Every packet of a frame carries the frame's id.
        EXPECT_EQ(packets.front().payload[2], packets.back().payload[2]);
        EXPECT_EQ(packets.front().payload[3], packets.back().payload[3]);
        // The top bit of byte 2 marks the long form and is masked off; the other 7 bits are the
        // high part. 0x7ffe travels as 0xff 0xfe and is rebuilt as 0x7f shifted by 8, or 0xfe.
        ids.push_back(((packets[0].payload[2] & 0x7f) << 8) | packets[0].payload[3]);
    }
    EXPECT_EQ(ids, (std::vector<int> {0x7ffe, 0x7fff, 0}));
}

TEST(SfuVp8Rtp, ALostPacketDropsItsFrameAndEverythingUpToTheNextKeyFrame)
{
    // Three frames of 3 packets each: key, delta, delta; then a key frame that recovers.
    const struct
    {
        const char *why;
        // Each 250-byte frame is cut into 96, 96 and 58 bytes, so packets 0 to 2 are the key
        // frame, 3 to 5 the first delta, 6 to 8 the second and 9 to 11 the last key frame.
        std::vector<int> lost; // indexes into the 9 packets of the first three frames
        // Losing packet 4 also costs frame 2, though all its packets arrive: it builds on the
        // frame that was dropped. Hence {0, 3} and not {0, 2, 3}.
        std::vector<int> delivered; // which of the four frames come out
    } cases[] = {
        {"nothing lost", {}, {0, 1, 2, 3}},
        {"the first packet of the delta frame", {3}, {0, 3}},
        {"a middle packet", {4}, {0, 3}},
        {"the marker packet", {5}, {0, 3}},
        {"of the key frame", {1}, {3}},
        {"the whole delta frame", {3, 4, 5}, {0, 3}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        SfuVp8Packetizer packetizer;
        SfuVp8Reassembler reassembler;
        std::uint16_t sequence = 100;
        std::vector<std::vector<std::uint8_t>> frames = {
            frame(250, true, 1), frame(250, false, 2), frame(250, false, 3), frame(250, true, 4)};
        std::vector<Sent> packets;
        for (const auto &data : frames)
            for (auto &packet : send(packetizer, data, 100, sequence))
                packets.push_back(std::move(packet));
        ASSERT_EQ(packets.size(), 12u);
        std::vector<int> delivered;
        bool asked = false;
        for (int i = 0; i < int(packets.size()); ++i) {
            // The packet was numbered before it is skipped here, which is what makes the loss
            // visible as a gap.
            if (std::find(c.lost.begin(), c.lost.end(), i) != c.lost.end())
                continue;
            auto done
                = reassembler.push(packets[i].payload, packets[i].sequence, packets[i].marker);
            // The call stands left of || so that it runs after every push; the other way round it
            // would stop once asked is true.
            asked = reassembler.takeKeyFrameRequest() || asked;
            if (!done)
                continue;
            // Frames are recognised by content alone, which works because the four seeds give four
            // different byte strings.
            const auto which = std::find(frames.begin(), frames.end(), done->data);
            ASSERT_NE(which, frames.end()) << "only whole frames come out";
            delivered.push_back(int(which - frames.begin()));
        }
        EXPECT_EQ(delivered, c.delivered);
        EXPECT_EQ(asked, !c.lost.empty()) << "a loss asks the sender for a key frame";
    }
}

TEST(SfuVp8Rtp, MalformedPayloadsAreDroppedNotRead)
{
    SfuVp8Reassembler reassembler;
    const std::vector<std::vector<std::uint8_t>> payloads {
        {}, // empty
        {0x90}, // descriptor only
        {0x90, 0x80}, // extension without its picture id
        {0x90, 0x80, 0x80, 0x01}, // a descriptor and no frame
    };
    std::uint16_t sequence = 1;
    // The marker is set on each payload, so each claims to end a frame and none is held back
    // merely for being unfinished.
    for (const auto &payload : payloads)
        EXPECT_FALSE(reassembler.push(payload, sequence++, true));
    // A descriptor of another sender's form (7-bit picture id, TL0PICIDX) still works.
    const std::vector<std::uint8_t> other {0x90, 0xc0, 0x05, 0x11, 0x00, 0xaa, 0xbb};
    const auto done = reassembler.push(other, sequence++, true);
    ASSERT_TRUE(done);
    // The descriptor takes four bytes here: two of flags, one of picture id, one of TL0PICIDX. The
    // frame then begins with 0x00, whose clear low bit makes it the key frame a fresh reassembler
    // needs.
    EXPECT_EQ(done->data, (std::vector<std::uint8_t> {0x00, 0xaa, 0xbb}));
}

// Sealed VP8 from a real encoder through our payloader (small MTU: key frames split) and
// depayloader to a real decoder. lose drops that RTP packet on the way.
struct PipelineOutcome
{
    std::uint64_t sealed = 0;
    std::uint64_t opened = 0;
    std::uint64_t refused = 0;
    int decoded = 0;
    // True only if the stream ended by EOS; an error or the ten-second timeout leaves it false.
    bool finished = false;
};

// lose is a zero-based index over all RTP packets of the run, and -1 loses none. The string
// describes the pipeline up to the queue; the rest is added by hand because the payloader and
// depayloader come from functions. If parsing fails, the outcome keeps its zeros and the caller's
// checks fail too.
PipelineOutcome runPipeline(int lose)
{
    PipelineOutcome outcome;
    GError *error = nullptr;
    GstElement *pipeline = gst_parse_launch(
        "videotestsrc num-buffers=40 pattern=ball ! video/x-raw,width=320,height=240,"
        "framerate=30/1 ! vp8enc name=enc deadline=1 keyframe-max-dist=15 ! queue name=q",
        &error);
    if (!pipeline) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
        return outcome;
    }
    auto *pay = gst::sealedVp8Payloader();
    auto *depay = gst::sealedVp8Depayloader();
    auto *decoder = gst_element_factory_make("vp8dec", nullptr);
    auto *sink = gst_element_factory_make("fakesink", nullptr);
    g_object_set(pay, "mtu", 400u, "pt", 96, nullptr);
    // Elements must be in the same bin before they can be linked. The bin owns them from here on,
    // so they are not released one by one below.
    gst_bin_add_many(GST_BIN(pipeline), pay, depay, decoder, sink, nullptr);
    GstElement *queue = gst_bin_get_by_name(GST_BIN(pipeline), "q");
    EXPECT_TRUE(gst_element_link_many(queue, pay, depay, decoder, sink, nullptr));
    gst_object_unref(queue);

    // Written by the pad probe on a streaming thread and read here only after the pipeline has
    // stopped. It lives on this stack frame, so the pipeline must not outlast the function.
    struct Loss
    {
        int lose;
        int seen = 0;
        int biggest = 0;
    } loss {lose};
    GstPad *paySrc = gst_element_get_static_pad(pay, "src");
    // The payloader pushes each frame's packets as one list.
    gst_pad_add_probe(
        paySrc, GST_PAD_PROBE_TYPE_BUFFER_LIST,
        [](GstPad *, GstPadProbeInfo *info, gpointer data) {
            auto *l = static_cast<Loss *>(data);
            GstBufferList *list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
            const int length = int(gst_buffer_list_length(list));
            for (int i = 0; i < length; ++i)
                l->biggest = std::max(
                    l->biggest, int(gst_buffer_get_size(gst_buffer_list_get(list, guint(i)))));
            // Tests whether the wanted index falls inside this list. With lose 2 and a first list
            // of 5 packets, 0 to 4 covers it and entry 2 is removed; -1 is below any value of seen
            // and matches nothing.
            if (l->lose >= l->seen && l->lose < l->seen + length) {
                // A list shared with others may not be changed, so this may return a copy and give
                // up the old reference. The probe info must then be pointed at the new list, or
                // the stale one would travel on.
                list = gst_buffer_list_make_writable(list);
                gst_buffer_list_remove(list, guint(l->lose - l->seen), 1);
                GST_PAD_PROBE_INFO_DATA(info) = list;
            }
            // Adds the length from before the removal, so later indexes still count packets as the
            // payloader sent them.
            l->seen += length;
            return GST_PAD_PROBE_OK;
        },
        &loss, nullptr);
    GstElement *encoder = gst_bin_get_by_name(GST_BIN(pipeline), "enc");
    GstPad *encoded = gst_element_get_static_pad(encoder, "src");
    GstPad *depayed = gst_element_get_static_pad(depay, "src");
    GstPad *decoded = gst_element_get_static_pad(decoder, "src");
    {
        // Both probes get the same key and the same first argument, so what one seals the other
        // can open. The block ends their lives before the pads they were given are released.
        const auto key = SfuFrameKey::derive(std::vector<std::uint8_t>(32, 3));
        SfuFrameProbe seal(encoded, SfuFrameProbe::Direction::Seal, SfuFrameCodec::Vp8);
        SfuFrameProbe open(depayed, SfuFrameProbe::Direction::Open, SfuFrameCodec::Vp8);
        seal.setKey(2, key);
        open.setKey(2, key);
        gst_pad_add_probe(
            decoded, GST_PAD_PROBE_TYPE_BUFFER,
            [](GstPad *, GstPadProbeInfo *, gpointer count) {
                ++*static_cast<int *>(count);
                return GST_PAD_PROBE_OK;
            },
            &outcome.decoded, nullptr);
        // Started only after the probes and keys are in place, since the first frame must already
        // be sealed.
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
        GstBus *bus = gst_element_get_bus(pipeline);
        GstMessage *message = gst_bus_timed_pop_filtered(
            bus, 10 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
        outcome.finished = message && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS;
        if (message)
            gst_message_unref(message);
        gst_object_unref(bus);
        // Going to NULL stops the streaming threads, so the counters read next no longer change.
        gst_element_set_state(pipeline, GST_STATE_NULL);
        outcome.sealed = seal.passed();
        outcome.opened = open.passed();
        outcome.refused = open.dropped();
    }
    EXPECT_LE(loss.biggest, 400) << "no packet beyond the MTU";
    // Forty unsplit frames would give just 40 packets, so a higher count proves that splitting
    // took place.
    EXPECT_GT(loss.seen, 41) << "frames were split";
    for (auto *pad : {paySrc, encoded, depayed, decoded})
        gst_object_unref(pad);
    gst_object_unref(encoder);
    gst_object_unref(pipeline);
    return outcome;
}

TEST(SfuVp8Rtp, SealedFramesCrossOurPayloaderToTheDecoder)
{
    ASSERT_TRUE(gst::ready());
    const auto whole = runPipeline(-1);
    EXPECT_TRUE(whole.finished);
    EXPECT_EQ(whole.sealed, 40u);
    EXPECT_EQ(whole.opened, 40u);
    EXPECT_EQ(whole.refused, 0u);
    EXPECT_EQ(whole.decoded, 40);

    // The third packet belongs to the first key frame: that frame and the deltas after it up to
    // the next key frame (asked for, or the encoder's own) never reach the opener, so it refuses
    // nothing.
    const auto lossy = runPipeline(2);
    EXPECT_TRUE(lossy.finished);
    EXPECT_EQ(lossy.sealed, 40u);
    EXPECT_EQ(lossy.refused, 0u);
    // Only bounds are checked, because how many frames fall away depends on when the encoder makes
    // its next key frame. With keyframe-max-dist=15 one comes well within the 40 frames even if no
    // request gets through.
    EXPECT_LT(lossy.opened, 40u);
    EXPECT_GT(lossy.opened, 0u) << "a later key frame recovers";
    // Equal counts mean the decoder produced a picture for each frame it was given, so no delta
    // reached it without its reference.
    EXPECT_EQ(lossy.decoded, int(lossy.opened));
}

} // namespace
} // namespace calls::test
