#pragma once

// The baseline: two webrtcbins wired by hand, no Qt, no description rules, no main-loop hops.

#include <string>

struct BareCall
{
    double acceptToAudioMs = -1; // from applying the offer until both ends decoded audio
    double cpuPercent = -1; // of one core, while the call runs
};

// One relay-only call through turnUri ("turn://user:pass@host:port"), pinned to 127.0.0.1,
// measured for cpuSeconds after audio flows.
BareCall runBareCall(const std::string &turnUri, double cpuSeconds);
