/*
 * Owns a block from libsodium's guarded allocator and releases it through clear, which the
 * destructor and move assignment share. An empty object holds a null pointer and size zero, and
 * the two fields change together so that this state stays recognisable.
 */
#include "core/crypto/secret_bytes.h"

#include <cstring>
#include <new>
#include <sodium.h>
#include <stdexcept>
#include <utility>

namespace core {

namespace {

std::uint8_t *allocate(std::size_t size)
{
    // Size zero takes no memory, so data() is null for an empty object and callers must go by the
    // size.
    if (size == 0)
        return nullptr;
    if (sodium_init() < 0)
        throw std::runtime_error("libsodium failed to initialise");
    auto *memory = static_cast<std::uint8_t *>(sodium_malloc(size));
    if (!memory)
        throw std::bad_alloc();
    // sodium_malloc fills new memory with a non-zero pattern; callers get zeros instead.
    sodium_memzero(memory, size);
    return memory;
}

} // namespace

SecretBytes::SecretBytes(std::size_t size)
    : m_data(allocate(size))
    , m_size(size)
{ }

SecretBytes::SecretBytes(std::span<const std::uint8_t> bytes)
    : SecretBytes(bytes.size())
{
    if (!bytes.empty())
        std::memcpy(m_data, bytes.data(), bytes.size());
}

SecretBytes SecretBytes::fromText(std::string_view text)
{
    return SecretBytes(std::span(reinterpret_cast<const std::uint8_t *>(text.data()), text.size()));
}

SecretBytes SecretBytes::random(std::size_t size)
{
    SecretBytes bytes(size);
    if (size)
        randombytes_buf(bytes.m_data, size);
    return bytes;
}

// Leaves the source empty, so the block has one owner and is freed once.
SecretBytes::SecretBytes(SecretBytes &&other) noexcept
    : m_data(std::exchange(other.m_data, nullptr))
    , m_size(std::exchange(other.m_size, 0))
{ }

SecretBytes &SecretBytes::operator=(SecretBytes &&other) noexcept
{
    // Without this test a self-move would free the block it is about to keep.
    if (this != &other) {
        clear();
        m_data = std::exchange(other.m_data, nullptr);
        m_size = std::exchange(other.m_size, 0);
    }
    return *this;
}

SecretBytes::~SecretBytes()
{
    clear();
}

void SecretBytes::clear()
{
    if (m_data)
        sodium_free(m_data); // zeroes before it releases
    m_data = nullptr;
    m_size = 0;
}

bool SecretBytes::operator==(const SecretBytes &other) const
{
    if (m_size != other.m_size)
        return false;
    return m_size == 0 || sodium_memcmp(m_data, other.m_data, m_size) == 0;
}

} // namespace core
