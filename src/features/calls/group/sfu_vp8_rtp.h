#pragma once

// VP8 over RTP for sealed frames. The stock payloader parses the VP8 partitions, which are
// ciphertext here, and stops; ours reads nothing past the clear bytes. Each frame becomes packets
// with the short descriptor (start bit, partition 0, a 15-bit picture id) and the marker on its
// last packet. The receiving side puts a frame back together only from a gap-free run of packets:
// a frame with a lost packet could never open, so it is dropped whole and the next key frame is
// awaited (and asked for).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

typedef struct _GstElement GstElement;

namespace calls {

class SfuVp8Packetizer
{
public:
    static constexpr std::size_t kDescriptorSize = 4;

    struct Packet
    {
        std::vector<std::uint8_t> payload;
        bool marker = false;
    };

    explicit SfuVp8Packetizer(std::uint16_t firstPictureId = 0)
        : m_pictureId(firstPictureId & 0x7fff)
    { }

    // One frame's packets, each payload at most maxPayload bytes (descriptor included); none for
    // an empty frame or a maxPayload that leaves no room for data.
    std::vector<Packet> packetize(std::span<const std::uint8_t> frame, std::size_t maxPayload);

private:
    std::uint16_t m_pictureId;
};

class SfuVp8Reassembler
{
public:
    // Bounds what one frame may collect; a larger one is dropped.
    static constexpr std::size_t kMaxFrameSize = (1 << 20) + 64;

    struct Frame
    {
        std::vector<std::uint8_t> data;
        bool keyFrame = false;
    };

    // One packet in arrival order (the jitter buffer has ordered them). Returns the frame it
    // completes, if any.
    std::optional<Frame> push(
        std::span<const std::uint8_t> payload, std::uint16_t sequence, bool marker);

    // True once after a loss or a broken packet: the caller asks the sender for a key frame.
    bool takeKeyFrameRequest() { return std::exchange(m_requestKeyFrame, false); }
    std::uint64_t droppedFrames() const { return m_dropped; }

private:
    void lose();

    std::vector<std::uint8_t> m_frame;
    bool m_collecting = false;
    bool m_waitForKeyFrame = true;
    bool m_requestKeyFrame = false;
    std::optional<std::uint16_t> m_lastSequence;
    std::uint64_t m_dropped = 0;
};

namespace gst {
// Floating elements: a payloader (property "pt", the base class's "mtu") and a depayloader
// (caps "application/x-rtp,media=video,encoding-name=VP8,clock-rate=90000" in, "video/x-vp8" out).
GstElement *sealedVp8Payloader();
GstElement *sealedVp8Depayloader();
} // namespace gst

} // namespace calls
