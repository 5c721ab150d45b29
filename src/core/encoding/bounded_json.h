// The one reader of JSON that comes from outside (answers, event frames, the media unit's
// messages, peers' sealed payloads, history records). Parsing itself keeps its own stack, but
// copying, comparing, writing and walking a parsed value recurse once per level, so text nested
// deeper than any record is refused before anything is built from it.
#pragma once

#include <cstddef>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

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

// Whether `text` holds a NUL byte. No JSON text does (a string writes it as \u0000), but the
// library takes one as the end of its input: the text before it would be read as the whole.
constexpr bool hasNulByte(std::string_view text) noexcept
{
    return text.find('\0') != std::string_view::npos;
}

// Throws J::parse_error when `text` nests deeper than kMaxJsonDepth or holds a NUL byte.
template <class J> void requireParsable(std::string_view text)
{
    if (!jsonDepthWithin(text))
        throw J::parse_error::create(
            101, 0, "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels", nullptr);
    if (hasNulByte(text))
        throw J::parse_error::create(101, text.find('\0') + 1, "a NUL byte", nullptr);
}

// The bytes from `first` to `last` of a contiguous range (bytes or characters) as text.
template <std::contiguous_iterator It> std::string_view bytesAsText(It first, It last)
{
    static_assert(sizeof(*first) == 1, "a range of bytes or characters");
    return std::string_view(
        reinterpret_cast<const char *>(std::to_address(first)), std::size_t(last - first));
}

// J::parse of `text` under the depth bound: throws J::parse_error for text that is not JSON
// (read to its last byte) or nests deeper than kMaxJsonDepth.
template <class J = nlohmann::json> J parseBoundedJson(std::string_view text)
{
    requireParsable<J>(text);
    return J::parse(text);
}

// As above for the bytes from `first` to `last` of a contiguous range (bytes or characters).
template <class J = nlohmann::json, std::contiguous_iterator It>
J parseBoundedJson(It first, It last)
{
    return parseBoundedJson<J>(bytesAsText(first, last));
}

// As parseBoundedJson, and J::parse_error also for an object that names a member twice, in any
// spelling of its name: readers keeping the first and the last would read two values from one
// text. For texts that a peer seals or signs.
template <class J = nlohmann::json> J parseBoundedJsonOnce(std::string_view text)
{
    requireParsable<J>(text);
    // The member names of each object still open; the depth bound keeps this short.
    std::vector<std::set<std::string>> open;
    bool repeated = false;
    const typename J::parser_callback_t note
        = [&open, &repeated](int, typename J::parse_event_t event, J &parsed) {
              if (event == J::parse_event_t::object_start)
                  open.emplace_back();
              else if (event == J::parse_event_t::key && !open.empty()
                  && !open.back().insert(parsed.template get<std::string>()).second)
                  repeated = true;
              else if (event == J::parse_event_t::object_end && !open.empty())
                  open.pop_back();
              return true;
          };
    auto value = J::parse(text, note);
    if (repeated)
        throw J::parse_error::create(101, 0, "a member named twice", nullptr);
    return value;
}

template <class J = nlohmann::json, std::contiguous_iterator It>
J parseBoundedJsonOnce(It first, It last)
{
    return parseBoundedJsonOnce<J>(bytesAsText(first, last));
}

// J::parse(text, nullptr, false) under the depth bound: J's discarded value for text that is
// not JSON (read to its last byte) or nests deeper than kMaxJsonDepth.
template <class J = nlohmann::json> J parseBoundedJsonOrDiscarded(std::string_view text)
{
    if (!jsonDepthWithin(text) || hasNulByte(text))
        return J(J::value_t::discarded);
    return J::parse(text, nullptr, false);
}

template <class J = nlohmann::json, std::contiguous_iterator It>
J parseBoundedJsonOrDiscarded(It first, It last)
{
    return parseBoundedJsonOrDiscarded<J>(bytesAsText(first, last));
}

} // namespace core
