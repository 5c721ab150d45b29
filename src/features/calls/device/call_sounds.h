#pragma once

// The call tones: one looping tone at a time, one-shot tones beside it. A missing sound never
// disturbs a call, so nothing here fails or returns a result.

#include "core/state/provider.h"
#include "features/calls/device/call_tone.h"

#include <functional>
#include <memory>
#include <optional>

namespace calls {

class ChannelSoundPlayer;

class CallSounds
{
public:
    // `showWindow` brings the window forward for an incoming call.
    CallSounds(std::shared_ptr<ChannelSoundPlayer> player, std::function<void()> showWindow);

    // Replaces whatever tone loops.
    void loop(CallTone tone);
    void play(CallTone tone);
    // Sends nothing when no tone loops.
    void stopLoop();

    std::optional<CallTone> looping() const { return m_looping; }

private:
    std::shared_ptr<ChannelSoundPlayer> m_player;
    std::function<void()> m_showWindow;
    std::optional<CallTone> m_looping;
};

// The process's one CallSounds on the host channel, kept while nobody watches it; the looping
// tone stops when it goes.
extern const core::state::Provider<CallSounds> callSoundsProvider;

} // namespace calls
