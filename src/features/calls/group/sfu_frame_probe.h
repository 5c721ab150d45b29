#pragma once

// Seals or opens the encoded frames that leave one pad: the encoder's source pad on the sending
// side (before the payloader), the depayloader's on the receiving side (before the decoder). A
// frame that cannot be sealed or opened is dropped, never passed on. Keys come from the main loop
// while frames pass on a streaming thread, hence a lock inside.

#include "features/calls/group/sfu_frame_crypto.h"

#include <cstdint>
#include <functional>
#include <memory>

typedef struct _GstPad GstPad;

namespace calls {

class SfuFrameProbe
{
public:
    enum class Direction { Seal, Open };

    // The probe holds a reference to the pad and removes itself when destroyed. guard: for an
    // opening probe, the replay guard of the sender whose frames it opens.
    SfuFrameProbe(GstPad *pad, Direction direction, SfuFrameCodec codec,
        std::shared_ptr<SfuReplayGuard> guard = {});
    virtual ~SfuFrameProbe();
    SfuFrameProbe(const SfuFrameProbe &) = delete;
    SfuFrameProbe &operator=(const SfuFrameProbe &) = delete;

    // From now on frames are sealed with, or may be opened by, this key of the epoch.
    virtual void setKey(int keyIndex, const SfuFrameKey &key);
    // Nothing passes until the next key.
    void clearKeys();
    // Whether a sealing probe has a key to seal with, and its index (-1 without).
    bool canSeal() const;
    int sealingIndex() const;
    // Whether the probe sits on its pad: frames pass it unchanged otherwise.
    virtual bool attached() const { return m_probeId != 0; }

    std::uint64_t passed() const;
    std::uint64_t dropped() const;

private:
    struct State;
    GstPad *m_pad;
    unsigned long m_probeId = 0;
    // Shared with the probe itself, which may still be running when this object goes.
    std::shared_ptr<State> m_state;
};

// Makes the sealing probes of one media; tests give one whose probes fail as a broken GStreamer
// or crypto library would.
using SfuSealerFactory
    = std::function<std::unique_ptr<SfuFrameProbe>(GstPad *encoded, SfuFrameCodec codec)>;

} // namespace calls
