#include "features/chats/domain/ratchet_order.h"

#include <algorithm>
#include <map>
#include <string>

namespace chats {

namespace {

const Json *placeOf(const LocalMessage &message)
{
    if (message.pending())
        return nullptr;
    const auto &map = message.map();
    const auto chain = map.find("chain");
    if (chain == map.end() || !chain->is_object() || !chain->contains("key")
        || !(*chain)["key"].is_string() || !chain->contains("counter")
        || !(*chain)["counter"].is_number_unsigned())
        return nullptr;
    return &*chain;
}

std::uint64_t counterOf(const LocalMessage &message)
{
    return placeOf(message)->at("counter").get<std::uint64_t>();
}

std::int64_t stepOf(const LocalMessage &message)
{
    return placeOf(message)->at("step").get<std::int64_t>();
}

// The messages at `places` sorted among themselves, each group keeping the positions it holds.
template <typename Less>
void sortInPlace(std::vector<LocalMessage> &messages,
    const std::map<std::string, std::vector<std::size_t>> &groups, Less less)
{
    for (const auto &entry : groups) {
        const auto &places = entry.second;
        if (places.size() < 2)
            continue;
        std::vector<LocalMessage> group;
        for (const auto place : places)
            group.push_back(messages[place]);
        std::stable_sort(group.begin(), group.end(), less);
        for (std::size_t k = 0; k < places.size(); ++k)
            messages[places[k]] = std::move(group[k]);
    }
}

} // namespace

void inRatchetOrder(std::vector<LocalMessage> &messages)
{
    std::map<std::string, std::vector<std::size_t>> chains;
    std::map<std::string, std::vector<std::size_t>> senders;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const auto *place = placeOf(messages[i]);
        if (!place)
            continue;
        const auto sender = messages[i].sender().value_or("");
        chains[sender + ":" + (*place)["key"].get<std::string>()].push_back(i);
        if (place->contains("step") && (*place)["step"].is_number_integer())
            senders[sender].push_back(i);
    }
    // Within one chain by counter; then across the chains that know their step, by step first.
    sortInPlace(
        messages, chains, [](const auto &a, const auto &b) { return counterOf(a) < counterOf(b); });
    sortInPlace(messages, senders, [](const auto &a, const auto &b) {
        const auto sa = stepOf(a);
        const auto sb = stepOf(b);
        return sa != sb ? sa < sb : counterOf(a) < counterOf(b);
    });
}

} // namespace chats
