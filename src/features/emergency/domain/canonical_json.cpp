#include "features/emergency/domain/canonical_json.h"

#include "features/emergency/domain/emergency_failure.h"

namespace emergency {

std::string canonicalJson(const nlohmann::ordered_json &value)
{
    try {
        // No indent: no white space at all; ensure_ascii off: only '"', '\\' and control
        // characters are escaped, as JSON requires.
        return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
    } catch (const nlohmann::json::exception &) {
        throw EmergencyFormatError("Данные повреждены или имеют неверный формат.", "json text");
    }
}

} // namespace emergency
