// Secret buffers and random sources.
#include <atomic>
#include <cstring>
#include <sodium.h>
#include <stdexcept>
#include <vesk/bytes.h>
#include <vesk/rng.h>

namespace vesk {

namespace {
// Zeroes secret memory and supplies random bytes, either from libsodium or replayed from a seed. A
// move hands the secret over and leaves the source empty, so one object at a time is responsible
// for wiping it. An observer held in an atomic pointer, when set, is told of each non-empty
// wipe_memory call.
std::atomic<testing::WipeObserver> g_wipe_observer {nullptr};
} // namespace

void wipe_memory(void *data, std::size_t size) noexcept
{
    if (size == 0)
        return;
    sodium_memzero(data, size);
    // Runs after the zeroing, so the observer sees the cleared bytes.
    if (const auto observer = g_wipe_observer.load(std::memory_order_relaxed))
        observer(static_cast<const std::uint8_t *>(data), size);
}

void testing::set_wipe_observer(WipeObserver observer) noexcept
{
    g_wipe_observer.store(observer, std::memory_order_relaxed);
}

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
        // The old secret must be zeroed before the assignment gives up its storage.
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
    if (!m_bytes.empty())
        sodium_memzero(m_bytes.data(), m_bytes.size());
    m_bytes.clear();
}

void SystemRng::fill(std::span<std::uint8_t> out)
{
    if (sodium_init() < 0)
        throw std::runtime_error("libsodium failed to initialise");
    randombytes_buf(out.data(), out.size());
}

SeededRng::SeededRng(std::uint64_t seed)
{
    std::memset(m_key, 0, sizeof m_key);
    // Little-endian: seed 0x0102 gives key bytes 02 01, then zeros.
    for (int i = 0; i < 8; ++i)
        m_key[i] = static_cast<std::uint8_t>(seed >> (8 * i));
}

void SeededRng::fill(std::span<std::uint8_t> out)
{
    std::uint8_t nonce[crypto_stream_chacha20_NONCEBYTES] = {};
    for (std::size_t i = 0; i < sizeof nonce; ++i)
        nonce[i] = static_cast<std::uint8_t>(m_counter >> (8 * i));
    // A new nonce per call keeps successive fills from repeating the stream, so the output depends
    // on how reads are split into calls.
    ++m_counter;
    crypto_stream_chacha20(out.data(), out.size(), nonce, m_key);
}

} // namespace vesk
