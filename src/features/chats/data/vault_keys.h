// The vault's record keys are colon-joined parts ("message:<peer>:<sender>:<id>"); the vault and
// its indexes take them apart the same way.
#pragma once

#include <string>
#include <vector>

namespace chats {

inline std::vector<std::string> splitKey(const std::string &key)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const auto colon = key.find(':', start);
        parts.push_back(key.substr(start, colon - start));
        if (colon == std::string::npos)
            break;
        start = colon + 1;
    }
    return parts;
}

} // namespace chats
