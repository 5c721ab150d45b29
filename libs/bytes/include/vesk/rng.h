// Randomness comes in as an interface so that tests and interop runs are reproducible.
#pragma once

#include <cstdint>
#include <span>

namespace vesk {

class Rng
{
public:
    virtual ~Rng() = default;
    virtual void fill(std::span<std::uint8_t> out) = 0;
};

// The operating system's generator (libsodium).
class SystemRng final : public Rng
{
public:
    void fill(std::span<std::uint8_t> out) override;
};

// Deterministic stream from a seed (ChaCha20 keyed by the seed). For tests and reproductions only.
class SeededRng final : public Rng
{
public:
    explicit SeededRng(std::uint64_t seed);
    void fill(std::span<std::uint8_t> out) override;

private:
    std::uint8_t m_key[32];
    std::uint64_t m_counter = 0;
};

} // namespace vesk
