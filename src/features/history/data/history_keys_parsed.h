#pragma once

#include "features/history/data/history_keys.h"

#include <cstdint>
#include <vector>

namespace history {

// A stored record as read: its generation and the sealed history key.
struct HistoryKeys::Parsed
{
    std::int64_t generation = 0;
    std::vector<std::uint8_t> sealed;
};

} // namespace history
