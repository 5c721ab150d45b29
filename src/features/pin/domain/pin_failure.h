#pragma once

#include "core/failure/failure.h"

namespace pin {

// The failure of the four-digit PIN path: one ready message that screens show unchanged. A PIN
// or salt of the wrong form carries the code "format".
class PinFailure : public core::Failure
{
public:
    explicit PinFailure(std::string message, std::string code = "pinLegacy")
        : core::Failure(std::move(message), std::move(code))
    { }
};

} // namespace pin
