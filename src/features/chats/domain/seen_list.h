#pragma once

// The ids a notification step has already announced, oldest first, bounded so that the record
// stays small: once full, the oldest ids give way to the new ones.

#include <cstddef>
#include <string>
#include <vector>

namespace chats {

constexpr std::size_t kSeenLimit = 512;

std::vector<std::string> addSeen(std::vector<std::string> stored,
    const std::vector<std::string> &added, std::size_t limit = kSeenLimit);

} // namespace chats
