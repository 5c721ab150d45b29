/*
 * Cuts VP8 frames into RTP payloads and joins them again, looking at no frame content beyond the
 * lowest bit of the first byte. The packetizer and reassembler hold the logic, and each of the two
 * GStreamer elements owns one of them from instance init to finalize. Sending runs from payHandle
 * through packetize to a buffer list pushed downstream. Receiving runs from depayProcess through
 * push, which returns a frame once its marker packet arrives and otherwise nothing. The
 * reassembler keeps state between packets, so it must see them in sequence order, and after a loss
 * it holds back delta frames until a key frame arrives.
 */
#include "features/calls/group/sfu_vp8_rtp.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <gst/gst.h>
#include <gst/rtp/rtp.h>
#include <gst/video/video.h>

namespace calls {

namespace {

constexpr std::uint8_t kExtended = 0x80;
constexpr std::uint8_t kStart = 0x10;
constexpr std::uint8_t kPartition = 0x07;
// Same value as the next constant but a different byte: this flag sits in the extension byte, the
// next one in the first byte of the picture id.
constexpr std::uint8_t kPictureIdPresent = 0x80;
constexpr std::uint8_t kLongPictureId = 0x80;

// The VP8 frame tag's "show key frame" bit is inverted: 0 marks a key frame.
bool isKeyFrame(std::span<const std::uint8_t> frame)
{
    return !frame.empty() && (frame[0] & 0x01) == 0;
}

struct Descriptor
{
    // Bytes to skip before the frame data begins.
    std::size_t size = 0;
    bool start = false;
    int partition = 0;
};

// Reads any valid descriptor, not only the one we write; nothing for a malformed one.
std::optional<Descriptor> readDescriptor(std::span<const std::uint8_t> payload)
{
    if (payload.empty())
        return std::nullopt;
    Descriptor d;
    d.start = payload[0] & kStart;
    d.partition = payload[0] & kPartition;
    // `at` counts the descriptor bytes so far. For 90 80 81 23 (hex) the extension bit makes it 2
    // and the two-byte picture id makes it 4, with the start bit set and partition 0.
    std::size_t at = 1;
    if (payload[0] & kExtended) {
        if (payload.size() < 2)
            return std::nullopt;
        const std::uint8_t ext = payload[1];
        at = 2;
        // The size test comes first so that a payload ending after the extension byte is not read
        // past its end; `at` still grows and the final check rejects it.
        if (ext & 0x80) // picture id, 7 or 15 bits
            at += (payload.size() > at && (payload[at] & kLongPictureId)) ? 2 : 1;
        if (ext & 0x40) // TL0PICIDX
            at += 1;
        // Both fields share one byte, so either bit or both add just one.
        if (ext & 0x30) // TID/KEYIDX
            at += 1;
    }
    // A descriptor with nothing after it is refused too, so a caller that gets a result has at
    // least one data byte at `size`.
    if (at >= payload.size())
        return std::nullopt;
    d.size = at;
    return d;
}

} // namespace

// Slices the frame by offset, with no regard to partition borders. With maxPayload 1200 a chunk is
// 1196 bytes, so a 3000-byte frame gives payloads of 1200, 1200 and 612 bytes. A frame that yields
// no packets uses up no picture id.
std::vector<SfuVp8Packetizer::Packet> SfuVp8Packetizer::packetize(
    std::span<const std::uint8_t> frame, std::size_t maxPayload)
{
    std::vector<Packet> packets;
    if (frame.empty() || maxPayload <= kDescriptorSize)
        return packets;
    const std::size_t chunk = maxPayload - kDescriptorSize;
    const std::uint16_t pictureId = m_pictureId;
    // The id has 15 bits: after 0x7fff comes 0.
    m_pictureId = (m_pictureId + 1) & 0x7fff;
    packets.reserve((frame.size() + chunk - 1) / chunk);
    for (std::size_t offset = 0; offset < frame.size(); offset += chunk) {
        const std::size_t length = std::min(chunk, frame.size() - offset);
        Packet packet;
        packet.payload.reserve(kDescriptorSize + length);
        packet.payload.push_back(kExtended | (offset == 0 ? kStart : 0));
        packet.payload.push_back(kPictureIdPresent);
        // The id is at most 0x7fff, so the top bit of its high byte is free for the long-form
        // flag: 0x1234 is written as 0x92 0x34.
        packet.payload.push_back(kLongPictureId | std::uint8_t(pictureId >> 8));
        packet.payload.push_back(std::uint8_t(pictureId & 0xff));
        packet.payload.insert(packet.payload.end(), frame.begin() + std::ptrdiff_t(offset),
            frame.begin() + std::ptrdiff_t(offset + length));
        packet.marker = offset + length == frame.size();
        packets.push_back(std::move(packet));
    }
    return packets;
}

// Gives up the frame in progress and demands a key frame, because later delta frames build on what
// was lost. The drop counter moves only if a frame was being collected; a gap between frames still
// forces the wait.
void SfuVp8Reassembler::lose()
{
    if (m_collecting)
        ++m_dropped;
    m_collecting = false;
    m_frame.clear();
    m_waitForKeyFrame = true;
    m_requestKeyFrame = true;
}

std::optional<SfuVp8Reassembler::Frame> SfuVp8Reassembler::push(
    std::span<const std::uint8_t> payload, std::uint16_t sequence, bool marker)
{
    if (m_lastSequence) {
        if (sequence == *m_lastSequence)
            return std::nullopt; // a duplicate
        // The cast makes the counter wrap, so 0 follows 65535 without a gap. An older packet that
        // arrives late counts as a gap as well.
        if (sequence != std::uint16_t(*m_lastSequence + 1))
            lose();
    }
    // Stored even after a gap, so the run goes on from this packet; if it starts a key frame, that
    // frame can still be delivered.
    m_lastSequence = sequence;
    const auto descriptor = readDescriptor(payload);
    if (!descriptor) {
        lose();
        return std::nullopt;
    }
    const auto data = payload.subspan(descriptor->size);
    // A start bit with another partition number belongs to a frame already begun, so it goes to
    // the append branch.
    if (descriptor->start && descriptor->partition == 0) {
        if (m_collecting) // the previous frame never saw its marker
            lose();
        m_collecting = true;
        m_frame.assign(data.begin(), data.end());
    } else if (m_collecting) {
        // Checked before the append, so the buffer does not grow past the limit here. The frame's
        // remaining packets then fall into the last branch.
        if (m_frame.size() + data.size() > kMaxFrameSize) {
            lose();
            return std::nullopt;
        }
        m_frame.insert(m_frame.end(), data.begin(), data.end());
    } else {
        return std::nullopt; // the rest of a frame already given up
    }
    if (!marker)
        return std::nullopt;
    m_collecting = false;
    Frame frame {std::exchange(m_frame, {}), false};
    frame.keyFrame = isKeyFrame(frame.data);
    // The wait is also on at the start, so joining in mid-stream yields nothing until a key frame.
    // Each delta frame refused here raises the request again, which covers a request that got no
    // answer.
    if (m_waitForKeyFrame && !frame.keyFrame) {
        ++m_dropped;
        m_requestKeyFrame = true;
        return std::nullopt;
    }
    m_waitForKeyFrame = false;
    return frame;
}

} // namespace calls

// The two elements. Instances are made directly, without a registered factory.

extern "C" {

// The parent must stay the first member, as GObject casts between the two pointers. GObject
// allocates the instance without running C++ constructors or destructors, hence a raw pointer made
// in init and deleted in finalize.
struct VeskSealedVp8Pay
{
    GstRTPBasePayload parent;
    calls::SfuVp8Packetizer *packetizer;
};

struct VeskSealedVp8PayClass
{
    GstRTPBasePayloadClass parent;
};

struct VeskSealedVp8Depay
{
    GstRTPBaseDepayload parent;
    calls::SfuVp8Reassembler *reassembler;
    // 0 means none was sent yet, so the first request goes out at once.
    gint64 lastRequest; // monotonic microseconds of the last key-frame request
};

struct VeskSealedVp8DepayClass
{
    GstRTPBaseDepayloadClass parent;
};

// These macros declare the init functions defined further down and define the parent_class
// pointers that the finalizers chain to.
G_DEFINE_TYPE(VeskSealedVp8Pay, vesk_sealed_vp8_pay, GST_TYPE_RTP_BASE_PAYLOAD)
G_DEFINE_TYPE(VeskSealedVp8Depay, vesk_sealed_vp8_depay, GST_TYPE_RTP_BASE_DEPAYLOAD)
}

namespace {

constexpr const char *kRtpVp8Caps
    = "application/x-rtp,media=(string)video,clock-rate=(int)90000,encoding-name=(string)VP8";
// A lost frame is asked for again at most this often: the request travels to the sender's encoder.
constexpr gint64 kKeyFrameRequestGapUs = 300 * 1000;

// The input caps are not consulted: the output is VP8 at a 90000 Hz clock whatever they say.
gboolean paySetCaps(GstRTPBasePayload *payload, GstCaps *)
{
    gst_rtp_base_payload_set_options(payload, "video", TRUE, "VP8", 90000);
    return gst_rtp_base_payload_set_outcaps(payload, nullptr);
}

// Owns `buffer`, so every path has to unref it. A buffer that cannot be mapped is skipped with
// GST_FLOW_OK, which keeps the stream running.
GstFlowReturn payHandle(GstRTPBasePayload *base, GstBuffer *buffer)
{
    auto *self = reinterpret_cast<VeskSealedVp8Pay *>(base);
    // What the MTU leaves after the 12-byte RTP header: an MTU of 1400 gives 1388, of which 1384
    // are frame data.
    const guint maxPayload = gst_rtp_buffer_calc_payload_len(GST_RTP_BASE_PAYLOAD_MTU(base), 0, 0);
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        gst_buffer_unref(buffer);
        return GST_FLOW_OK;
    }
    const auto packets = self->packetizer->packetize({map.data, map.size}, maxPayload);
    gst_buffer_unmap(buffer, &map);
    GstBufferList *list = gst_buffer_list_new_sized(guint(packets.size()));
    for (const auto &packet : packets) {
        GstBuffer *out
            = gst_rtp_base_payload_allocate_output_buffer(base, guint(packet.payload.size()), 0, 0);
        GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
        gst_rtp_buffer_map(out, GST_MAP_WRITE, &rtp);
        std::memcpy(gst_rtp_buffer_get_payload(&rtp), packet.payload.data(), packet.payload.size());
        gst_rtp_buffer_set_marker(&rtp, packet.marker);
        gst_rtp_buffer_unmap(&rtp);
        // Every packet of a frame takes the frame's times, from which the base class derives the
        // RTP timestamp. The input buffer must therefore live until the loop ends.
        GST_BUFFER_PTS(out) = GST_BUFFER_PTS(buffer);
        GST_BUFFER_DTS(out) = GST_BUFFER_DTS(buffer);
        gst_buffer_list_add(list, out);
    }
    gst_buffer_unref(buffer);
    // An empty frame or too small an MTU gives no packets. The list is released here because only
    // the push below would take it over.
    if (gst_buffer_list_length(list) == 0) {
        gst_buffer_list_unref(list);
        return GST_FLOW_OK;
    }
    return gst_rtp_base_payload_push_list(base, list);
}

void payFinalize(GObject *object)
{
    auto *self = reinterpret_cast<VeskSealedVp8Pay *>(object);
    delete self->packetizer;
    self->packetizer = nullptr;
    // Chaining up comes last, since the parent's finalize ends the instance's life.
    G_OBJECT_CLASS(vesk_sealed_vp8_pay_parent_class)->finalize(object);
}

gboolean depaySetCaps(GstRTPBaseDepayload *depay, GstCaps *)
{
    GstCaps *caps = gst_caps_new_empty_simple("video/x-vp8");
    const gboolean set = gst_pad_set_caps(GST_RTP_BASE_DEPAYLOAD_SRCPAD(depay), caps);
    gst_caps_unref(caps);
    return set;
}

// The base class calls this for each packet and pushes the buffer returned; null means that no
// frame is complete yet.
GstBuffer *depayProcess(GstRTPBaseDepayload *base, GstRTPBuffer *rtp)
{
    auto *self = reinterpret_cast<VeskSealedVp8Depay *>(base);
    const auto *payload = static_cast<const std::uint8_t *>(gst_rtp_buffer_get_payload(rtp));
    const std::span<const std::uint8_t> bytes(payload, gst_rtp_buffer_get_payload_len(rtp));
    auto frame = self->reassembler->push(
        bytes, gst_rtp_buffer_get_seq(rtp), gst_rtp_buffer_get_marker(rtp));
    // Handled before the frame check, because a loss usually comes without a finished frame.
    // Taking the request clears it even when the gap holds it back; a reassembler still waiting
    // raises it again at the next complete delta frame. After a request at 0 ms, one at 100 ms is
    // held back and one at 300 ms is sent.
    if (self->reassembler->takeKeyFrameRequest()) {
        const gint64 now = g_get_monotonic_time();
        if (self->lastRequest == 0 || now - self->lastRequest >= kKeyFrameRequestGapUs) {
            self->lastRequest = now;
            // Pushed out of the sink pad, so the event travels upstream, towards the sender.
            gst_pad_push_event(GST_RTP_BASE_DEPAYLOAD_SINKPAD(base),
                gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
        }
    }
    if (!frame)
        return nullptr;
    GstBuffer *out = gst_buffer_new_memdup(frame->data.data(), frame->data.size());
    // Tells downstream elements that this frame cannot be decoded on its own.
    if (!frame->keyFrame)
        GST_BUFFER_FLAG_SET(out, GST_BUFFER_FLAG_DELTA_UNIT);
    return out;
}

void depayFinalize(GObject *object)
{
    auto *self = reinterpret_cast<VeskSealedVp8Depay *>(object);
    delete self->reassembler;
    self->reassembler = nullptr;
    G_OBJECT_CLASS(vesk_sealed_vp8_depay_parent_class)->finalize(object);
}

} // namespace

extern "C" {

static void vesk_sealed_vp8_pay_class_init(VeskSealedVp8PayClass *klass)
{
    G_OBJECT_CLASS(klass)->finalize = payFinalize;
    auto *element = GST_ELEMENT_CLASS(klass);
    gst_element_class_add_pad_template(element,
        gst_pad_template_new(
            "sink", GST_PAD_SINK, GST_PAD_ALWAYS, gst_caps_from_string("video/x-vp8")));
    gst_element_class_add_pad_template(element,
        gst_pad_template_new(
            "src", GST_PAD_SRC, GST_PAD_ALWAYS, gst_caps_from_string(kRtpVp8Caps)));
    gst_element_class_set_static_metadata(element, "Sealed VP8 payloader",
        "Codec/Payloader/Network/RTP", "Packetises VP8 frames whose partitions are encrypted",
        "Vesk");
    // The base class drives the element through these two hooks.
    auto *payload = GST_RTP_BASE_PAYLOAD_CLASS(klass);
    payload->set_caps = paySetCaps;
    payload->handle_buffer = payHandle;
}

static void vesk_sealed_vp8_pay_init(VeskSealedVp8Pay *self)
{
    // A random first picture id, as the stock payloader does.
    self->packetizer = new calls::SfuVp8Packetizer(std::uint16_t(g_random_int_range(0, 0x8000)));
}

static void vesk_sealed_vp8_depay_class_init(VeskSealedVp8DepayClass *klass)
{
    G_OBJECT_CLASS(klass)->finalize = depayFinalize;
    auto *element = GST_ELEMENT_CLASS(klass);
    gst_element_class_add_pad_template(element,
        gst_pad_template_new(
            "sink", GST_PAD_SINK, GST_PAD_ALWAYS, gst_caps_from_string(kRtpVp8Caps)));
    gst_element_class_add_pad_template(element,
        gst_pad_template_new(
            "src", GST_PAD_SRC, GST_PAD_ALWAYS, gst_caps_from_string("video/x-vp8")));
    gst_element_class_set_static_metadata(element, "Sealed VP8 depayloader",
        "Codec/Depayloader/Network/RTP", "Reassembles VP8 frames whose partitions are encrypted",
        "Vesk");
    auto *depay = GST_RTP_BASE_DEPAYLOAD_CLASS(klass);
    depay->set_caps = depaySetCaps;
    depay->process_rtp_packet = depayProcess;
}

static void vesk_sealed_vp8_depay_init(VeskSealedVp8Depay *self)
{
    self->reassembler = new calls::SfuVp8Reassembler();
    self->lastRequest = 0;
}
}

namespace calls::gst {

GstElement *sealedVp8Payloader()
{
    // g_object_new with the type itself needs no factory, but GStreamer must be initialised first.
    return GST_ELEMENT(g_object_new(vesk_sealed_vp8_pay_get_type(), nullptr));
}

GstElement *sealedVp8Depayloader()
{
    return GST_ELEMENT(g_object_new(vesk_sealed_vp8_depay_get_type(), nullptr));
}

} // namespace calls::gst
