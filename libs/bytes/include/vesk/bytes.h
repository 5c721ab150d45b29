// Byte buffers of the protocol libraries: plain bytes, and secret bytes that wipe themselves.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vesk {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Key material, passwords and plaintext: zeroed when destroyed or overwritten. Copies are explicit.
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

} // namespace vesk
