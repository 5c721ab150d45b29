#include "core/network/json_answer.h"

#include <algorithm>
#include <string>
#include <vector>

namespace core {

JsonAnswerLimits JsonAnswerLimits::forMaxBytes(std::int64_t maxBytes)
{
    JsonAnswerLimits limits;
    limits.maxValues = std::max<std::uint64_t>(
        1, std::uint64_t(std::max<std::int64_t>(maxBytes, 0)) / kBytesPerValue);
    return limits;
}

std::optional<nlohmann::ordered_json> parseJsonAnswer(
    const QByteArray &body, const JsonAnswerLimits &limits)
{
    using Event = nlohmann::ordered_json::parse_event_t;
    constexpr std::int64_t kArray = -1;
    std::uint64_t values = 0;
    // Members so far of each open object; kArray for an open array.
    std::vector<std::int64_t> open;
    const auto count = [&](int, Event event, nlohmann::ordered_json &) {
        switch (event) {
        case Event::object_start:
        case Event::array_start:
        case Event::value:
            if (++values > limits.maxValues)
                throw JsonAnswerTooLarge(
                    "more than " + std::to_string(limits.maxValues) + " values");
            if (event != Event::value)
                open.push_back(event == Event::object_start ? 0 : kArray);
            break;
        case Event::key:
            if (!open.empty() && std::uint64_t(++open.back()) > limits.maxMembers)
                throw JsonAnswerTooLarge(
                    "an object of more than " + std::to_string(limits.maxMembers) + " members");
            break;
        case Event::object_end:
        case Event::array_end:
            if (!open.empty())
                open.pop_back();
            break;
        }
        return true;
    };
    auto parsed = nlohmann::ordered_json::parse(body.cbegin(), body.cend(), count, false);
    if (parsed.is_discarded())
        return std::nullopt;
    return std::optional<nlohmann::ordered_json>(std::move(parsed));
}

} // namespace core
