/*
 * Maps each call tone to the path of its sound file, so that micOn gives
 * "assets/sounds/mic_on.wav".
 */
#include "features/calls/device/call_tone.h"

namespace calls {

const char *assetName(CallTone tone)
{
    switch (tone) {
    case CallTone::incoming:
        return "incoming";
    case CallTone::ringback:
        return "ringback";
    case CallTone::reconnecting:
        return "reconnecting";
    case CallTone::connected:
        return "connected";
    case CallTone::busy:
        return "busy";
    case CallTone::failed:
        return "failed";
    case CallTone::ended:
        return "ended";
    case CallTone::micOn:
        return "mic_on";
    case CallTone::micOff:
        return "mic_off";
    case CallTone::videoOn:
        return "video_on";
    case CallTone::videoOff:
        return "video_off";
    }
    // Fallback for a value outside the enumerators; without a default label, compilers can warn
    // when a new tone has no case above.
    return "ended";
}

QString assetPath(CallTone tone)
{
    return QStringLiteral("assets/sounds/") + QLatin1String(assetName(tone))
        + QStringLiteral(".wav");
}

} // namespace calls
