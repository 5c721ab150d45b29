// Byte buffers of the PIN library: plain bytes, and secret bytes that wipe themselves.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace pinauth {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Passwords, blinds, keys: zeroed when destroyed or overwritten. Copies are explicit.
class SecretBytes
{
public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t size);
    explicit SecretBytes(ByteView bytes);
    SecretBytes(SecretBytes &&other) noexcept;
    SecretBytes &operator=(SecretBytes &&other) noexcept;
    SecretBytes(const SecretBytes &) = delete;
    SecretBytes &operator=(const SecretBytes &) = delete;
    ~SecretBytes();

    SecretBytes copy() const { return SecretBytes(view()); }
    std::uint8_t *data() { return m_bytes.data(); }
    const std::uint8_t *data() const { return m_bytes.data(); }
    std::size_t size() const { return m_bytes.size(); }
    bool empty() const { return m_bytes.empty(); }
    ByteView view() const { return {m_bytes.data(), m_bytes.size()}; }
    std::span<std::uint8_t> span() { return {m_bytes.data(), m_bytes.size()}; }

private:
    void wipe() noexcept;
    std::vector<std::uint8_t> m_bytes;
};

// Every random value the protocol draws comes through here, so tests can replay fixed ones.
class Rng
{
public:
    virtual ~Rng() = default;
    virtual void fill(std::span<std::uint8_t> out) = 0;
};

// libsodium's system generator.
class SystemRng final : public Rng
{
public:
    void fill(std::span<std::uint8_t> out) override;
};

} // namespace pinauth
