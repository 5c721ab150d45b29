#pragma once

#include <QString>

namespace calls {

enum class CallTone {
    incoming, // looped while an incoming call rings; also brings the window forward
    ringback, // looped while an outgoing call rings
    reconnecting, // looped while an active call's media is lost
    connected,
    busy,
    failed,
    ended,
    micOn,
    micOff,
    videoOn,
    videoOff,
};

// "incoming", "mic_on", ...: the file name of the tone's sound without its extension.
const char *assetName(CallTone tone);
// "assets/sounds/<asset name>.wav", the path the host plays it from.
QString assetPath(CallTone tone);

} // namespace calls
