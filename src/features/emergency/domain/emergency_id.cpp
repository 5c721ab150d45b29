/*
 * Accepts an identifier by its length and then character by character, throwing one and the same
 * error whatever rule was broken.
 */
#include "features/emergency/domain/emergency_id.h"

#include "features/emergency/domain/emergency_failure.h"

namespace emergency {

void validateEmergencyId(std::string_view text)
{
    static constexpr std::string_view kZero = "00000000-0000-0000-0000-000000000000";
    // The zero text fits the character pattern, so it needs its own test.
    bool ok = text.size() == 36 && text != kZero;
    for (std::size_t i = 0; ok && i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23)
            ok = c == '-';
        else
            ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    }
    if (!ok)
        throw EmergencyFormatError(kInvalidEmergencyId, "emergency id");
}

} // namespace emergency
