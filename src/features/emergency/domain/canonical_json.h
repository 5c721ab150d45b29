#pragma once

// The one writer of the signed and stored emergency texts: compact JSON, members in the order
// they were added, integers in decimal, strings with only the escapes JSON requires ("/" stays
// as it is). Signatures and compare-and-swap writes depend on the same value always giving the
// same bytes.

#include <nlohmann/json.hpp>
#include <string>

namespace emergency {

// Throws EmergencyFormatError for strings that are not valid UTF-8.
std::string canonicalJson(const nlohmann::ordered_json &value);

} // namespace emergency
