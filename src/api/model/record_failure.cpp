/*
 * Composes the texts of record failures and throws the one for a JSON value of the wrong kind. The
 * text functions only return strings, so their caller chooses the exception type.
 */
#include "api/model/builder.h"
#include "api/model/json_codec.h"

namespace api::detail {

std::string missingMemberText(std::string_view record, std::string_view key)
{
    return "Tried to construct class \"" + std::string(record)
        + "\" with null for non-nullable field \"" + std::string(key) + "\".";
}

std::string nestedFailureText(std::string_view record, std::string_view key, std::string_view inner)
{
    return "Tried to build class \"" + std::string(record) + "\" but nested builder for field \""
        + std::string(key) + "\" threw: " + std::string(inner);
}

// Calls nest to spell a path: "next" wrapped in "page" reads member "page": member "next": and
// then the inner text.
std::string memberFailureText(std::string_view key, std::string_view inner)
{
    return "member \"" + std::string(key) + "\": " + std::string(inner);
}

std::string readFailureText(std::string_view record, std::string_view inner)
{
    return "Deserializing to '" + std::string(record) + "' failed due to: " + std::string(inner);
}

void throwWrongKind(std::string_view expected, const Json &got)
{
    // Numbers get an article, while other kinds keep the JSON library's bare type name, as in "but
    // got null".
    throw SerializationFailure("expected " + std::string(expected) + " but got "
        + (got.is_number() ? std::string("a number") : std::string(got.type_name())));
}

} // namespace api::detail
