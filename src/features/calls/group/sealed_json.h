#pragma once

// Reading the JSON object inside a box a peer sealed. Another client may write the same object
// with other spacing, member order or escapes, so the text is read for its value; what makes it
// another value (a member twice, a member more or less) is refused.

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string_view>

namespace calls {

// The parsed text; throws for text that is not JSON to its last byte, nests deeper than any
// record does, or names a member twice in one object (readers keeping the first and the last
// would read two objects).
nlohmann::ordered_json parseSealedJson(std::string_view text);

// Whether `value` is an object with exactly these members, in any order.
bool hasExactly(const nlohmann::ordered_json &value, std::initializer_list<const char *> names);

} // namespace calls
