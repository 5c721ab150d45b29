#pragma once

#include <string_view>

namespace emergency {

// The identifier check of every emergency format (accounts, devices, attempts, alerts):
// lower-case 8-4-4-4-12 hexadecimal, never all zeros. Throws EmergencyFormatError otherwise.
void validateEmergencyId(std::string_view text);

} // namespace emergency
