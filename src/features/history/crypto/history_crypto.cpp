/*
 * Checks keys and reports failures around the shared sealing helpers. Derivation and sealing each
 * test the key's length before passing it on, and a failed opening becomes a HistoryFailure. The
 * single instance comes from a static slot that also remembers a failed libsodium start.
 */
#include "features/history/crypto/history_crypto.h"

#include "core/crypto/sealing.h"
#include "features/history/domain/history_failure.h"

#include <cstring>
#include <sodium.h>
#include <stdexcept>

namespace history {

namespace {

const char kDamaged[] = "Зашифрованные данные истории повреждены.";

void requireDerivationKey(std::span<const std::uint8_t> key)
{
    if (key.size() < crypto_generichash_KEYBYTES_MIN
        || key.size() > crypto_generichash_KEYBYTES_MAX)
        throw std::out_of_range("derivation key must be 16 to 64 bytes");
}

// The cipher takes a raw pointer and no key length, so the size has to be settled before the call.
void requireSealKey(std::span<const std::uint8_t> key)
{
    if (key.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES)
        throw std::out_of_range("sealing key must be 32 bytes");
}

struct Slot
{
    bool done = false;
    std::shared_ptr<HistoryCrypto> instance;
    std::exception_ptr failure;
};

Slot &slot()
{
    static Slot s;
    return s;
}

} // namespace

std::shared_ptr<HistoryCrypto> HistoryCrypto::instance()
{
    auto &s = slot();
    if (!s.done) {
        // Set before the attempt, so a failure is kept and thrown again on later calls instead of
        // starting the library anew.
        s.done = true;
        if (sodium_init() < 0)
            s.failure
                = std::make_exception_ptr(std::runtime_error("libsodium failed to initialise"));
        else
            s.instance = std::make_shared<HistoryCrypto>(Token {});
    }
    if (s.failure)
        std::rethrow_exception(s.failure);
    return s.instance;
}

QCoro::Task<std::shared_ptr<HistoryCrypto>> HistoryCrypto::create()
{
    co_return instance();
}

core::SecretBytes HistoryCrypto::derive(
    std::span<const std::uint8_t> key, std::string_view label) const
{
    requireDerivationKey(key);
    return core::sealing::derive(key, label);
}

core::SecretBytes HistoryCrypto::deriveWithPin(std::span<const std::uint8_t> key,
    std::span<const std::uint8_t> pin, std::string_view label) const
{
    requireDerivationKey(key);
    // The label comes first and the PIN follows at offset label.size(): a 10-byte label and a
    // 4-byte PIN make 14 bytes.
    core::SecretBytes message(label.size() + pin.size()); // zeroed when it goes, on every path
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!label.empty())
        std::memcpy(message.data(), label.data(), label.size());
    if (!pin.empty())
        std::memcpy(message.data() + label.size(), pin.data(), pin.size());
    return core::sealing::derive(key, message.view());
}

std::vector<std::uint8_t> HistoryCrypto::seal(std::span<const std::uint8_t> key,
    std::span<const std::uint8_t> plaintext, std::string_view label) const
{
    requireSealKey(key);
    return core::sealing::seal(key, plaintext, label);
}

core::SecretBytes HistoryCrypto::open(std::span<const std::uint8_t> key,
    std::span<const std::uint8_t> sealed, std::string_view label) const
{
    requireSealKey(key);
    auto plain = core::sealing::open(key, sealed, label);
    if (!plain)
        throw HistoryFailure(kDamaged);
    // `*plain` is an lvalue, so without the move the return would ask for a copy of the secret.
    return std::move(*plain);
}

core::SecretBytes HistoryCrypto::random(std::size_t count) const
{
    return core::SecretBytes::random(count);
}

} // namespace history
