// The one reader of JSON that comes from outside (answers, event frames, the media unit's
// messages, peers' sealed payloads, history records). Parsing itself keeps its own stack, but
// copying, comparing, writing and walking a parsed value recurse once per level, so text nested
// deeper than any record is refused before anything is built from it.
#pragma once

#include <cstddef>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace core {

// The deepest record read is a handful of levels (an answer's page of records holding a
// message's content and its photo is six); this leaves room for records that grow while every
// recursive step over a value stays shallow.
inline constexpr std::size_t kMaxJsonDepth = 32;

// Whether the arrays and objects of `text` nest at most `maxDepth` deep (brackets inside
// strings do not count). Says nothing of whether the text is JSON; a linear pass, no recursion.
constexpr bool jsonDepthWithin(std::string_view text, std::size_t maxDepth = kMaxJsonDepth) noexcept
{
    std::size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > maxDepth)
                return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

// J::parse of `text` under the depth bound: throws J::parse_error for text that is not JSON or
// nests deeper than kMaxJsonDepth.
template <class J = nlohmann::json> J parseBoundedJson(std::string_view text)
{
    if (!jsonDepthWithin(text))
        throw J::parse_error::create(
            101, 0, "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels", nullptr);
    return J::parse(text);
}

// As above for the bytes from `first` to `last` of a contiguous range (bytes or characters).
template <class J = nlohmann::json, std::contiguous_iterator It>
J parseBoundedJson(It first, It last)
{
    static_assert(sizeof(*first) == 1, "a range of bytes or characters");
    return parseBoundedJson<J>(std::string_view(
        reinterpret_cast<const char *>(std::to_address(first)), std::size_t(last - first)));
}

// J::parse(text, nullptr, false) under the depth bound: J's discarded value for text that is
// not JSON or nests deeper than kMaxJsonDepth.
template <class J = nlohmann::json> J parseBoundedJsonOrDiscarded(std::string_view text)
{
    if (!jsonDepthWithin(text))
        return J(J::value_t::discarded);
    return J::parse(text, nullptr, false);
}

template <class J = nlohmann::json, std::contiguous_iterator It>
J parseBoundedJsonOrDiscarded(It first, It last)
{
    static_assert(sizeof(*first) == 1, "a range of bytes or characters");
    return parseBoundedJsonOrDiscarded<J>(std::string_view(
        reinterpret_cast<const char *>(std::to_address(first)), std::size_t(last - first)));
}

} // namespace core
