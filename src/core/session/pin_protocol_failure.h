#pragma once

#include "core/failure/failure.h"

namespace core::session {

// The PIN lock's failure: a code callers branch on and a ready message. Other areas only pass
// it through.
class PinProtocolFailure : public Failure
{
public:
    PinProtocolFailure(std::string code, std::string message)
        : Failure(std::move(message), std::move(code))
    { }
};

} // namespace core::session
