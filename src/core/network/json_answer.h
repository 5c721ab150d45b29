#pragma once

// Reads a JSON answer once, keeping the server's key order, under a bound on what the parsed tree
// may hold: a tiny value costs far more as a tree node than as text, every member added to an
// ordered object is compared with those before it, and a copy of the tree recurses once per level.

#include "core/encoding/bounded_json.h"

#include <QByteArray>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

namespace core {

struct JsonAnswerLimits
{
    // The widest record has 18 members: room for members a later server adds, while adding one
    // to an object (a search of those before it) stays short.
    static constexpr std::uint64_t kMaxMembers = 32;
    // One value per this many bytes of the body. The costliest value (an empty text in a growing
    // list) takes about a hundred bytes of tree, and reading takes time per value: this keeps the
    // tree under ten times the body and reading near the time of an ordinary answer, whose
    // records hold a value per twenty bytes or more.
    static constexpr std::uint64_t kBytesPerValue = 12;
    // Small answers are never refused for their values.
    static constexpr std::uint64_t kMinValues = 4'096;

    // Values (objects, arrays, strings, numbers, literals) in the whole answer.
    std::uint64_t maxValues = 0;
    // Members of one object.
    std::uint64_t maxMembers = kMaxMembers;
    // Arrays and objects open at once.
    std::uint64_t maxDepth = kMaxJsonDepth;

    static JsonAnswerLimits forBody(std::int64_t bodyBytes);
};

// An answer past a limit of JsonAnswerLimits.
class JsonAnswerTooLarge : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The parsed answer; none for text that is not JSON or nests deeper than the limit, refused as
// soon as it opens one level too many. Throws JsonAnswerTooLarge past the other limits, having
// built no more of the tree than the limits allow.
std::optional<nlohmann::ordered_json> parseJsonAnswer(
    const QByteArray &body, const JsonAnswerLimits &limits);

} // namespace core
