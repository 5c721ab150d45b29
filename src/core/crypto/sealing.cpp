/*
 * Derives keys and seals or opens byte strings with libsodium; each operation checks its key size,
 * makes sure the library is initialised, then copies the key into a GuardedKey. That copy is
 * unreadable unless a Reading is alive, so the functions create one just before the library call.
 * seal writes nonce, ciphertext and tag into one buffer and open splits it by the same offsets, so
 * the two must change together. The associated text is not part of the output: open needs the same
 * text that seal was given.
 */
#include "core/crypto/sealing.h"

#include <cstring>
#include <new>
#include <sodium.h>
#include <stdexcept>

namespace core::sealing {

namespace {

// The caller's key, copied for one call into guarded memory that is readable only while
// libsodium reads it, and freed (which overwrites it) on every path.
class GuardedKey
{
public:
    explicit GuardedKey(std::span<const std::uint8_t> key)
        : m_size(key.size())
    {
        // Asks for at least one byte, so an empty key still gets a block and null can only mean a
        // failed allocation.
        m_data = static_cast<std::uint8_t *>(sodium_malloc(m_size ? m_size : 1));
        if (!m_data)
            throw std::bad_alloc();
        if (m_size)
            std::memcpy(m_data, key.data(), m_size);
        sodium_mprotect_noaccess(m_data);
    }
    ~GuardedKey() { sodium_free(m_data); }
    GuardedKey(const GuardedKey &) = delete;
    GuardedKey &operator=(const GuardedKey &) = delete;

    // Readable for the lifetime of the returned guard.
    class Reading
    {
    public:
        explicit Reading(const GuardedKey &key)
            : m_key(key)
        {
            sodium_mprotect_readonly(m_key.m_data);
        }
        ~Reading() { sodium_mprotect_noaccess(m_key.m_data); }
        const std::uint8_t *data() const { return m_key.m_data; }
        std::size_t size() const { return m_key.m_size; }

    private:
        const GuardedKey &m_key;
    };

private:
    std::uint8_t *m_data = nullptr;
    std::size_t m_size = 0;
};

const std::uint8_t *bytesOf(std::string_view text)
{
    return reinterpret_cast<const std::uint8_t *>(text.data());
}

void initialise()
{
    // The static runs sodium_init once, even with concurrent first callers; a result of 1 means it
    // was already initialised, hence the test against zero.
    static const bool ready = sodium_init() >= 0;
    if (!ready)
        throw std::runtime_error("libsodium failed to initialise");
}

} // namespace

SecretBytes derive(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message)
{
    if (key.size() < crypto_generichash_KEYBYTES_MIN
        || key.size() > crypto_generichash_KEYBYTES_MAX)
        throw std::out_of_range("derivation key must be 16 to 64 bytes");
    initialise();
    const GuardedKey guarded(key);
    SecretBytes out(kKeySize);
    // Declared after guarded and so destroyed before it: access is withdrawn first, then the block
    // is freed, also when the call below throws.
    const GuardedKey::Reading reading(guarded);
    if (crypto_generichash(
            out.data(), out.size(), message.data(), message.size(), reading.data(), reading.size())
        != 0)
        throw std::runtime_error("crypto_generichash failed");
    return out;
}

SecretBytes derive(std::span<const std::uint8_t> key, std::string_view label)
{
    return derive(key, std::span<const std::uint8_t>(bytesOf(label), label.size()));
}

std::vector<std::uint8_t> seal(std::span<const std::uint8_t> key,
    std::span<const std::uint8_t> plaintext, std::string_view associated)
{
    if (key.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES)
        throw std::out_of_range("sealing key must be 32 bytes");
    initialise();
    const GuardedKey guarded(key);
    // A plaintext of 100 bytes gives 24 + 100 + 16 = 140 bytes; an empty one still gives 40.
    std::vector<std::uint8_t> sealed(kNonceSize + plaintext.size() + kTagSize);
    randombytes_buf(sealed.data(), kNonceSize);
    unsigned long long written = 0;
    const GuardedKey::Reading reading(guarded);
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data() + kNonceSize, &written,
            plaintext.data(), plaintext.size(), bytesOf(associated), associated.size(), nullptr,
            sealed.data(), reading.data())
        != 0)
        throw std::runtime_error("crypto_aead_xchacha20poly1305_ietf_encrypt failed");
    return sealed;
}

std::optional<SecretBytes> open(std::span<const std::uint8_t> key,
    std::span<const std::uint8_t> sealed, std::string_view associated)
{
    // The length test also keeps the subtraction below from wrapping: 40 bytes of input leave an
    // empty plaintext, 39 are refused here.
    if (key.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES || sealed.size() < kOverhead)
        return std::nullopt;
    initialise();
    const GuardedKey guarded(key);
    SecretBytes plain(sealed.size() - kOverhead);
    unsigned long long written = 0;
    const GuardedKey::Reading reading(guarded);
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &written, nullptr,
            sealed.data() + kNonceSize, sealed.size() - kNonceSize, bytesOf(associated),
            associated.size(), sealed.data(), reading.data())
        != 0)
        return std::nullopt;
    return plain;
}

} // namespace core::sealing
