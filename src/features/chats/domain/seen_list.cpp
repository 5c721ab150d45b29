#include "features/chats/domain/seen_list.h"

#include <set>

namespace chats {

std::vector<std::string> addSeen(
    std::vector<std::string> stored, const std::vector<std::string> &added, std::size_t limit)
{
    std::vector<std::string> list;
    std::set<std::string> known;
    for (auto &id : stored) {
        if (known.insert(id).second)
            list.push_back(std::move(id));
    }
    for (const auto &id : added) {
        if (known.insert(id).second)
            list.push_back(id);
    }
    // The newest ids are the ones a later check would otherwise announce again.
    if (list.size() > limit)
        list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(limit));
    return list;
}

} // namespace chats
