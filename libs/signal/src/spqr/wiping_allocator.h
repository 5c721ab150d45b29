// Growable buffers for key material: every block is zeroed before it goes back to the heap,
// including the old block of a reallocation.
#pragma once

#include <cstdint>
#include <memory>
#include <sodium.h>
#include <vector>

namespace sigproto::detail::spqr {

template <typename T> struct WipingAllocator
{
    using value_type = T;
    WipingAllocator() = default;
    template <typename U> WipingAllocator(const WipingAllocator<U> &) noexcept { }
    T *allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T *p, std::size_t n) noexcept
    {
        sodium_memzero(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    template <typename U> bool operator==(const WipingAllocator<U> &) const noexcept
    {
        return true;
    }
};

using WipedBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

} // namespace sigproto::detail::spqr
