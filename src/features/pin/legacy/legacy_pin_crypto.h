#pragma once

// The key of a four-digit PIN: Argon2id 1.3 with the interactive limits over the PIN's four
// ASCII bytes and a 16-byte salt. The same derivation gives the device's local PIN key and the
// server proof. Each derivation runs on a worker of its own, never on the event loop.

#include "core/crypto/secret_bytes.h"

#include <cstdint>
#include <qcoro/qcorotask.h>
#include <string>
#include <string_view>
#include <vector>

namespace pin {

class PinCrypto
{
public:
    static constexpr std::size_t kSaltSize = 16;
    static constexpr std::size_t kKeySize = 32;

    // Exactly four ASCII digits.
    static bool valid(std::string_view pin);
    // PinFailure (code "format") "PIN должен состоять из четырёх цифр." for a PIN that is not
    // valid or a salt that is not 16 bytes. The caller owns the key and zeroes it.
    static QCoro::Task<core::SecretBytes> derive(std::string pin, std::vector<std::uint8_t> salt);
};

} // namespace pin
