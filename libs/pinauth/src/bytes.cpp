// Secret buffers and the system random source.
#include <pinauth/bytes.h>
#include <pinauth/opaque_client.h>
#include <sodium.h>

namespace pinauth {

// Keeps secrets in buffers that zero themselves when overwritten or destroyed, and draws random
// bytes from libsodium. Moving empties the source, so a secret has one owner to wipe it.
SecretBytes::SecretBytes(std::size_t size)
    : m_bytes(size)
{ }

SecretBytes::SecretBytes(ByteView bytes)
    : m_bytes(bytes.begin(), bytes.end())
{ }

SecretBytes::SecretBytes(SecretBytes &&other) noexcept
    : m_bytes(std::move(other.m_bytes))
{
    other.m_bytes.clear();
}

SecretBytes &SecretBytes::operator=(SecretBytes &&other) noexcept
{
    if (this != &other) {
        wipe();
        m_bytes = std::move(other.m_bytes);
        other.m_bytes.clear();
    }
    return *this;
}

SecretBytes::~SecretBytes()
{
    wipe();
}

void SecretBytes::wipe() noexcept
{
    // Zeroing comes before clear, which sets the size to 0.
    if (!m_bytes.empty())
        sodium_memzero(m_bytes.data(), m_bytes.size());
    m_bytes.clear();
}

void SystemRng::fill(std::span<std::uint8_t> out)
{
    // sodium_init returns 1 when already initialised, so only a negative result is a failure.
    if (sodium_init() < 0)
        throw Error(ErrorCode::Internal);
    randombytes_buf(out.data(), out.size());
}

} // namespace pinauth
