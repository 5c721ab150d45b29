#pragma once

#include "core/failure/failure.h"

#include <string>

namespace calls {

// The one failure of call code: a ready Russian message.
class CallFailure : public core::Failure
{
public:
    explicit CallFailure(std::string message)
        : core::Failure(std::move(message), "call")
    { }
};

} // namespace calls
