#pragma once

// The capture chains both the one-to-one and the group media send from: the microphone up to the
// Opus encoder, and the camera with its preview, ahead of the video gate.

#include <gst/gst.h>
#include <memory>
#include <string>

namespace calls {
struct FrameRelay;
}

namespace calls::gst {

struct MicrophoneChain
{
    GstElement *source = nullptr; // its "device" property picks the microphone
    GstElement *volume = nullptr; // "mute" silences what is sent
    GstElement *level = nullptr; // posts "level" messages, 10 a second
    GstElement *encoder = nullptr; // the last element: Opus, CBR 32 kbit/s, FEC, no DTX
    // The echo canceller's probe, added unlinked to echoBin and referenced here:
    // the first playback path of remote sound runs through it. Null without a canceller.
    GstElement *echoProbe = nullptr;
};

// Adds microphone ! [echo canceller] ! volume ! level ! opusenc to bin, linked. The echo probe
// goes to echoBin, where the playback is (a bin of another pipeline is fine: the canceller finds
// its probe by name). False when an element is missing or a link fails (what was added stays).
bool addMicrophone(
    GstBin *bin, GstBin *echoBin, const std::string &deviceId, MicrophoneChain &chain);

struct CameraChain
{
    GstElement *bin = nullptr; // floating; its "src" ghost pad gives raw video
    std::shared_ptr<FrameRelay> preview;
    std::string facingMode;
};

// A call's VP8 encoder: real time, constant bit rate, key frames mostly on request.
void configureVp8Encoder(GstElement *encoder);

// The camera scaled to the call's size (smaller with test sources) with a preview branch; null
// bin when the camera cannot be had.
CameraChain cameraChain(const std::string &deviceId);

} // namespace calls::gst
