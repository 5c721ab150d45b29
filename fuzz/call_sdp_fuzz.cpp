// Feeds arbitrary text to the session-description rules as a peer's description: check and
// harden must refuse or pass it with a CallFailure at most, and never crash.
#include "features/calls/domain/call_failure.h"
#include "features/calls/sdp/call_sdp.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string sdp(reinterpret_cast<const char *>(data), size);
    for (const bool relayOnly : {true, false}) {
        try {
            calls::CallSdp::check(sdp, relayOnly);
        } catch (const calls::CallFailure &) { }
        try {
            const auto hardened = calls::CallSdp::harden(sdp, relayOnly);
            // Every line of the result ends in CR LF.
            if (hardened.size() < 2 || hardened.compare(hardened.size() - 2, 2, "\r\n") != 0)
                std::abort();
        } catch (const calls::CallFailure &) { }
        calls::CallSdp::hasVideo(sdp);
    }
    return 0;
}
