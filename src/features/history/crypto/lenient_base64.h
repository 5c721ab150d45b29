#pragma once

// Standard padded Base64 for values guarded by their own authentication tag: any valid text is
// read, canonical or not (stray padding bits are ignored). Where a length or the exact text
// matters, core::base64 is the reader.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace history {

std::optional<std::vector<std::uint8_t>> decodeBase64(std::string_view text);

} // namespace history
