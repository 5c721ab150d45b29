#pragma once

// The one failure of the photo area: a ready Russian message and nothing else.

#include "core/failure/failure.h"

#include <string>

namespace photos {

class PhotoFailure : public core::Failure
{
public:
    explicit PhotoFailure(std::string message)
        : core::Failure(std::move(message), "photo")
    { }
};

} // namespace photos
