#pragma once

// The encrypted history's small crypto service on libsodium: keyed BLAKE2b derivation of 32-byte
// keys from a key and a domain-separation label, XChaCha20-Poly1305-IETF sealing with a random
// 24-byte nonce in front and the label as associated data, and random bytes. It holds no keys
// between calls; each call copies its key into guarded memory and releases it before returning.

#include "core/crypto/secret_bytes.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <qcoro/qcorotask.h>
#include <span>
#include <string_view>
#include <vector>

namespace history {

class HistoryCrypto
{
public:
    static constexpr std::size_t kKeySize = 32;
    static constexpr std::size_t kNonceSize = 24;
    static constexpr std::size_t kTagSize = 16;
    static constexpr std::size_t kOverhead = kNonceSize + kTagSize;

    // The process's one instance; the library is initialised on the first call only, and a
    // failed initialisation stays failed.
    static QCoro::Task<std::shared_ptr<HistoryCrypto>> create();
    // The same, for synchronous callers (tests, holders already past create()).
    static std::shared_ptr<HistoryCrypto> instance();

    // Key of 16 to 64 bytes (std::out_of_range otherwise); 32 bytes out.
    core::SecretBytes derive(std::span<const std::uint8_t> key, std::string_view label) const;
    // As derive, over the label's bytes immediately followed by `pin` (no separator).
    core::SecretBytes deriveWithPin(std::span<const std::uint8_t> key,
        std::span<const std::uint8_t> pin, std::string_view label) const;
    // Nonce, ciphertext and tag: always 40 bytes longer than the plaintext. 32-byte key.
    std::vector<std::uint8_t> seal(std::span<const std::uint8_t> key,
        std::span<const std::uint8_t> plaintext, std::string_view label) const;
    // HistoryFailure "Зашифрованные данные истории повреждены." when short or not authentic.
    core::SecretBytes open(std::span<const std::uint8_t> key, std::span<const std::uint8_t> sealed,
        std::string_view label) const;
    core::SecretBytes random(std::size_t count) const;

private:
    struct Token
    {
    };

public:
    explicit HistoryCrypto(Token) { }
};

} // namespace history
