#pragma once

#include <string>

namespace calls {

// One capture or playback device as the device monitor lists it.
struct MediaDevice
{
    std::string id;
    std::string label;
    std::string kind; // "audioinput", "audiooutput" or "videoinput"

    bool operator==(const MediaDevice &) const = default;
};

} // namespace calls
