#pragma once

#include <string_view>

namespace accounts {

// Account identifiers are made on a device as random version-4 UUIDs and travel as canonical
// lower-case text. Anything else (upper case, another version or variant, the all-zero or
// all-f text) is not an account identifier, wherever it comes from.
bool isValidAccountId(std::string_view text);

} // namespace accounts
