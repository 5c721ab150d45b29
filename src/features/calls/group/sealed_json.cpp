/*
 * Checks the shape of a peer's JSON after a bounded parser has read it; the parser's exceptions
 * pass through to the caller.
 */
#include "features/calls/group/sealed_json.h"

#include "core/encoding/bounded_json.h"

namespace calls {

using Json = nlohmann::ordered_json;

Json parseSealedJson(std::string_view text)
{
    return core::parseBoundedJsonOnce<Json>(text);
}

bool hasExactly(const Json &value, std::initializer_list<const char *> names)
{
    // With distinct names, equal counts plus every name found leave no room for an extra member.
    if (!value.is_object() || value.size() != names.size())
        return false;
    for (const char *name : names) {
        if (!value.contains(name))
            return false;
    }
    return true;
}

} // namespace calls
