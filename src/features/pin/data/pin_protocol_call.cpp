#include "features/pin/data/pin_protocol_call.h"

namespace pin {

bool isUnreadableAnswer(const core::HttpFailure &failure)
{
    const auto &response = failure.response();
    return failure.kind() == core::HttpFailureKind::Other && response && response->status >= 200
        && response->status < 300;
}

bool isTransient(const core::HttpFailure &failure)
{
    const auto &response = failure.response();
    return !response || response->status >= 500 || response->status == 0;
}

} // namespace pin
