// Failures of making, writing and reading API records. Their texts are fixed by the wire
// contract ("Tried to construct class ...", "Deserializing to '...' failed due to: ..."); they are
// technical and never shown to a user as they are.
#pragma once

#include <stdexcept>
#include <string>

namespace api {

class RecordFailure : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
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
