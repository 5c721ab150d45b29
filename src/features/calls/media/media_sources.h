#pragma once

// Where call media takes its sound and pictures from. The program uses the devices; tests and
// program tests switch to GStreamer's test sources and pin ICE to the loopback address, through
// the environment (VESK_CALL_TEST_MEDIA=1, VESK_CALL_ICE_ADDRESSES=127.0.0.1[,...]) or setForTests.

#include <optional>
#include <string>
#include <vector>

namespace calls {

struct MediaSources
{
    // audiotestsrc and videotestsrc instead of devices, and sinks that only count what they get.
    bool testSources = false;
    // The local addresses the ICE agent gathers from; empty: every interface.
    std::vector<std::string> iceAddresses;

    static MediaSources current();
    // Replaces the environment's choice in this process (nullopt: back to the environment).
    static void setForTests(std::optional<MediaSources> sources);

    bool operator==(const MediaSources &) const = default;
};

} // namespace calls
