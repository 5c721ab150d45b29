#pragma once

#include "core/failure/failure.h"

namespace pin {

// The failure of the native PIN exchange and of the local envelopes: one ready message.
class PinNativeFailure : public core::Failure
{
public:
    explicit PinNativeFailure(std::string message)
        : core::Failure(std::move(message), "pinNative")
    { }
};

} // namespace pin
