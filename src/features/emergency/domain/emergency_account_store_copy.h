#pragma once

#include <cstdint>
#include <string>

namespace emergency {

// One copy of the shared emergency account store as the server holds it: the history-key
// generation it is sealed under, its version (1 for the first copy of a generation, one more
// with every write) and the Base64 of the sealed blob.
struct EmergencyAccountStoreCopy
{
    std::int64_t keyGeneration = 0;
    std::int64_t version = 0;
    std::string ciphertext;

    bool operator==(const EmergencyAccountStoreCopy &) const = default;
};

} // namespace emergency
