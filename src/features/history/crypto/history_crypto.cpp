#include "features/history/crypto/history_crypto.h"

#include "features/history/domain/history_failure.h"

#include <cstring>
#include <new>
#include <sodium.h>
#include <stdexcept>

namespace history {

namespace {

const char kDamaged[] = "Зашифрованные данные истории повреждены.";

// The caller's key, copied for one call into guarded memory that is readable only while
// libsodium reads it, and freed (which overwrites it) on every path.
class GuardedKey
{
public:
    explicit GuardedKey(std::span<const std::uint8_t> key)
        : m_size(key.size())
    {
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

void requireDerivationKey(std::span<const std::uint8_t> key)
{
    if (key.size() < crypto_generichash_KEYBYTES_MIN
        || key.size() > crypto_generichash_KEYBYTES_MAX)
        throw std::out_of_range("derivation key must be 16 to 64 bytes");
}

void requireSealKey(std::span<const std::uint8_t> key)
{
    if (key.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES)
        throw std::out_of_range("sealing key must be 32 bytes");
}

core::SecretBytes hash(
    std::span<const std::uint8_t> key, const std::uint8_t *message, std::size_t messageSize)
{
    const GuardedKey guarded(key);
    core::SecretBytes out(HistoryCrypto::kKeySize);
    const GuardedKey::Reading reading(guarded);
    if (crypto_generichash(
            out.data(), out.size(), message, messageSize, reading.data(), reading.size())
        != 0)
        throw std::runtime_error("crypto_generichash failed");
    return out;
}

const std::uint8_t *bytesOf(std::string_view text)
{
    return reinterpret_cast<const std::uint8_t *>(text.data());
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
    return hash(key, bytesOf(label), label.size());
}

core::SecretBytes HistoryCrypto::deriveWithPin(std::span<const std::uint8_t> key,
    std::span<const std::uint8_t> pin, std::string_view label) const
{
    requireDerivationKey(key);
    core::SecretBytes message(label.size() + pin.size()); // zeroed when it goes, on every path
    if (!label.empty())
        std::memcpy(message.data(), label.data(), label.size());
    if (!pin.empty())
        std::memcpy(message.data() + label.size(), pin.data(), pin.size());
    return hash(key, message.data(), message.size());
}

std::vector<std::uint8_t> HistoryCrypto::seal(std::span<const std::uint8_t> key,
    std::span<const std::uint8_t> plaintext, std::string_view label) const
{
    requireSealKey(key);
    const GuardedKey guarded(key);
    std::vector<std::uint8_t> sealed(kNonceSize + plaintext.size() + kTagSize);
    randombytes_buf(sealed.data(), kNonceSize);
    unsigned long long written = 0;
    const GuardedKey::Reading reading(guarded);
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data() + kNonceSize, &written,
            plaintext.data(), plaintext.size(), bytesOf(label), label.size(), nullptr,
            sealed.data(), reading.data())
        != 0)
        throw std::runtime_error("crypto_aead_xchacha20poly1305_ietf_encrypt failed");
    return sealed;
}

core::SecretBytes HistoryCrypto::open(std::span<const std::uint8_t> key,
    std::span<const std::uint8_t> sealed, std::string_view label) const
{
    requireSealKey(key);
    if (sealed.size() < kOverhead)
        throw HistoryFailure(kDamaged);
    const GuardedKey guarded(key);
    core::SecretBytes plain(sealed.size() - kOverhead);
    unsigned long long written = 0;
    const GuardedKey::Reading reading(guarded);
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &written, nullptr,
            sealed.data() + kNonceSize, sealed.size() - kNonceSize, bytesOf(label), label.size(),
            sealed.data(), reading.data())
        != 0)
        throw HistoryFailure(kDamaged);
    return plain;
}

core::SecretBytes HistoryCrypto::random(std::size_t count) const
{
    return core::SecretBytes::random(count);
}

} // namespace history
