#pragma once

#include "core/crypto/secret_bytes.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace core {

// Seals and opens a local database key under an account key (the chat vault's key under the
// history key). The opened bytes are the caller's.
class VaultKeyProtector
{
public:
    virtual ~VaultKeyProtector() = default;
    virtual std::string seal(std::span<const std::uint8_t> vaultKey) = 0;
    virtual SecretBytes open(std::string_view sealed) = 0;
};

} // namespace core
