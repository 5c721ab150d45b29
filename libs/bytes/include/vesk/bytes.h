// Byte buffers of the protocol libraries: plain bytes, and secret bytes that wipe themselves.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace vesk {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Zeroes memory in a way the compiler may not drop.
void wipe_memory(void *data, std::size_t size) noexcept;

// For containers that hold key material: every block is zeroed before it goes back, including
// the old block a growing vector leaves behind.
template <class T> struct WipingAllocator
{
    using value_type = T;

    WipingAllocator() = default;
    template <class U> WipingAllocator(const WipingAllocator<U> &) noexcept { }

    T *allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T *data, std::size_t n) noexcept
    {
        wipe_memory(data, n * sizeof(T));
        std::allocator<T>().deallocate(data, n);
    }
    template <class U> bool operator==(const WipingAllocator<U> &) const noexcept { return true; }
};

// A growable byte buffer for secrets on their way into or out of an encoding.
using WipedBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

namespace testing {
// Called with every block a WipingAllocator has just zeroed, before it is freed; null to stop.
using WipeObserver = void (*)(const std::uint8_t *data, std::size_t size);
void set_wipe_observer(WipeObserver observer) noexcept;
} // namespace testing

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
