#pragma once

// The audio devices new call media uses, and one reading of a call's audio levels.

#include <qcoro/qcorotask.h>
#include <string>

namespace calls {

struct CallAudioDevices
{
    std::string input; // the microphone's device id; empty: the system default
    std::string output; // the speaker's device id; empty: the system default

    // Routes the engine's input and output to the chosen devices before media opens; routing
    // failures are ignored (the media then uses the default).
    QCoro::Task<void> apply() const;

    bool operator==(const CallAudioDevices &) const = default;
};

struct CallAudioStats
{
    double inputLevel = 0.0; // 0..1, the local microphone after mute
    long long packets = 0; // audio packets received so far
    double outputLevel = 0.0; // 0..1, the received audio after the playback volume

    bool operator==(const CallAudioStats &) const = default;
};

} // namespace calls
