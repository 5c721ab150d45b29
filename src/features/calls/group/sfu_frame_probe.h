#pragma once

// Seals or opens the encoded frames that leave one pad: the encoder's source pad on the sending
// side (before the payloader), the depayloader's on the receiving side (before the decoder). A
// frame that cannot be sealed or opened is dropped, never passed on. Keys come from the main loop
// while frames pass on a streaming thread, hence a lock inside.

#include "features/calls/group/sfu_frame_crypto.h"

#include <cstdint>
#include <memory>

typedef struct _GstPad GstPad;

namespace calls {

class SfuFrameProbe
{
public:
    enum class Direction { Seal, Open };

    // The probe holds a reference to the pad and removes itself when destroyed.
    SfuFrameProbe(GstPad *pad, Direction direction, SfuFrameCodec codec);
    ~SfuFrameProbe();
    SfuFrameProbe(const SfuFrameProbe &) = delete;
    SfuFrameProbe &operator=(const SfuFrameProbe &) = delete;

    // From now on frames are sealed with, or may be opened by, this key of the epoch.
    void setKey(int keyIndex, const SfuFrameKey &key);
    // Nothing passes until the next key.
    void clearKeys();
    // Whether a sealing probe has a key to seal with.
    bool canSeal() const;

    std::uint64_t passed() const;
    std::uint64_t dropped() const;

private:
    struct State;
    GstPad *m_pad;
    unsigned long m_probeId = 0;
    // Shared with the probe itself, which may still be running when this object goes.
    std::shared_ptr<State> m_state;
};

} // namespace calls
