#pragma once

#include <string>

namespace calls {

// One call offer box for one recipient: an invitation, a roster addition or a sender key.
struct EncryptedGroupPayload
{
    std::string ciphertext;

    bool operator==(const EncryptedGroupPayload &) const = default;
};

} // namespace calls
