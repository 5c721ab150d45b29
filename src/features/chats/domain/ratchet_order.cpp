#include "features/chats/domain/ratchet_order.h"

#include <algorithm>
#include <map>
#include <string>

namespace chats {

namespace {

// Where a sent message stands in its sender's chains, read once per message: a comparison that
// looked it up again walked the record's keys every time.
struct Place
{
    std::uint64_t counter = 0;
    std::int64_t step = 0;
};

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

// The messages at `places` sorted among themselves, each group keeping the positions it holds.
template <typename Less>
void sortInPlace(std::vector<LocalMessage> &messages, std::vector<Place> &where,
    const std::map<std::string, std::vector<std::size_t>> &groups, Less less)
{
    for (const auto &entry : groups) {
        const auto &places = entry.second;
        if (places.size() < 2)
            continue;
        std::vector<std::size_t> order = places;
        std::stable_sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return less(where[a], where[b]); });
        std::vector<LocalMessage> group;
        std::vector<Place> groupPlaces;
        group.reserve(order.size());
        groupPlaces.reserve(order.size());
        for (const auto from : order) {
            group.push_back(std::move(messages[from]));
            groupPlaces.push_back(where[from]);
        }
        for (std::size_t k = 0; k < places.size(); ++k) {
            messages[places[k]] = std::move(group[k]);
            where[places[k]] = groupPlaces[k];
        }
    }
}

} // namespace

void inRatchetOrder(std::vector<LocalMessage> &messages)
{
    std::map<std::string, std::vector<std::size_t>> chains;
    std::map<std::string, std::vector<std::size_t>> senders;
    std::vector<Place> where(messages.size());
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const auto *place = placeOf(messages[i]);
        if (!place)
            continue;
        where[i].counter = (*place)["counter"].get<std::uint64_t>();
        const auto sender = messages[i].sender().value_or("");
        chains[sender + ":" + (*place)["key"].get<std::string>()].push_back(i);
        if (place->contains("step") && (*place)["step"].is_number_integer()) {
            where[i].step = (*place)["step"].get<std::int64_t>();
            senders[sender].push_back(i);
        }
    }
    // Within one chain by counter; then across the chains that know their step, by step first.
    sortInPlace(messages, where, chains,
        [](const Place &a, const Place &b) { return a.counter < b.counter; });
    sortInPlace(messages, where, senders, [](const Place &a, const Place &b) {
        return a.step != b.step ? a.step < b.step : a.counter < b.counter;
    });
}

} // namespace chats
