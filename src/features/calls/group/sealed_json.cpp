#include "features/calls/group/sealed_json.h"

#include "core/encoding/bounded_json.h"

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace calls {

using Json = nlohmann::ordered_json;

Json parseSealedJson(std::string_view text)
{
    if (!core::jsonDepthWithin(text))
        throw std::invalid_argument("nested too deep");
    // The member names of each object still open; the depth bound keeps this short.
    std::vector<std::set<std::string>> open;
    bool repeated = false;
    const Json::parser_callback_t note
        = [&open, &repeated](int, Json::parse_event_t event, Json &parsed) {
              switch (event) {
              case Json::parse_event_t::object_start:
                  open.emplace_back();
                  break;
              case Json::parse_event_t::key:
                  if (!open.empty() && !open.back().insert(parsed.get<std::string>()).second)
                      repeated = true;
                  break;
              case Json::parse_event_t::object_end:
                  if (!open.empty())
                      open.pop_back();
                  break;
              default:
                  break;
              }
              return true;
          };
    auto value = Json::parse(text, note);
    if (repeated)
        throw std::invalid_argument("a member named twice");
    return value;
}

bool hasExactly(const Json &value, std::initializer_list<const char *> names)
{
    if (!value.is_object() || value.size() != names.size())
        return false;
    for (const char *name : names) {
        if (!value.contains(name))
            return false;
    }
    return true;
}

} // namespace calls
