// Failures of making, writing and reading API records. Their texts are fixed by the wire
// contract ("Tried to construct class ...", "Deserializing to '...' failed due to: ..."); they are
// technical: what() gives them; message() is the user's generic text for malformed data.
#pragma once

#include "core/failure/failure.h"

#include <string>

namespace api {

class RecordFailure : public core::FormatError
{
public:
    using core::FormatError::FormatError;
};

// A builder could not build: a required member has no value, or a nested builder failed.
class BuildFailure : public RecordFailure
{
public:
    using RecordFailure::RecordFailure;
};

// A value could not be written to JSON or read from it. Malformed date-time texts are reported
// by core::TimeFormatError instead, unwrapped.
class SerializationFailure : public RecordFailure
{
public:
    using RecordFailure::RecordFailure;
};

} // namespace api
