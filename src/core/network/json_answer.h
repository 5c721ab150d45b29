#pragma once

// Reads a JSON answer once, keeping the server's key order, under a bound on what the parsed tree
// may hold: a tiny value costs far more as a tree node than as text, and every member added to
// an ordered object is compared with those before it.

#include <QByteArray>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

namespace core {

struct JsonAnswerLimits
{
    // Values (objects, arrays, strings, numbers, literals) in the whole answer.
    std::uint64_t maxValues = 0;
    // Members of one object.
    std::uint64_t maxMembers = 1'000;

    // One value per this many bytes of an answer's byte limit.
    static constexpr std::uint64_t kBytesPerValue = 8;
    static JsonAnswerLimits forMaxBytes(std::int64_t maxBytes);
};

// An answer past a limit of JsonAnswerLimits.
class JsonAnswerTooLarge : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The parsed answer; none for text that is not JSON. Throws JsonAnswerTooLarge past a limit,
// having built no more of the tree than the limit allows.
std::optional<nlohmann::ordered_json> parseJsonAnswer(
    const QByteArray &body, const JsonAnswerLimits &limits);

} // namespace core
