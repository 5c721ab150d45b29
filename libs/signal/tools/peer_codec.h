// JSON helpers of the peer tool: Base64 (standard, padded, strict) and error names.
#pragma once

#include <nlohmann/json.hpp>
#include <sigproto/bytes.h>
#include <sigproto/errors.h>
#include <string>

namespace peer {

using json = nlohmann::json;

std::string b64(sigproto::ByteView bytes);
sigproto::Bytes unb64(const std::string &text);
sigproto::Bytes bytes_arg(const json &args, const char *key);
const char *error_name(sigproto::ErrorCode code);

// A request the tool cannot serve (unknown op, missing argument): reported as "BadRequest".
struct BadRequest : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

} // namespace peer
