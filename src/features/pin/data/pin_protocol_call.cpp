/*
 * Decides which HTTP failures runPinCall may repeat: no response, status 0, or 500 upward.
 */
#include "features/pin/data/pin_protocol_call.h"

namespace pin {

bool isTransient(const core::HttpFailure &failure)
{
    const auto &response = failure.response();
    return !response || response->status >= 500 || response->status == 0;
}

} // namespace pin
