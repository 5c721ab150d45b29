// AES-256-GCM-SIV from RFC 8452 over OpenSSL's AES block function (OpenSSL 3.0 has no GCM-SIV).
// Per-nonce keys, POLYVAL tag, then CTR with a 32-bit little-endian counter that wraps.
#include "crypto/polyval.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <openssl/evp.h>
#include <sigproto/errors.h>
#include <sigproto/gcm_siv.h>
#include <sodium.h>

namespace sigproto {
namespace {

constexpr std::uint64_t kMaxLength = std::uint64_t {1} << 36; // RFC 8452 limit for P and A

struct FreeContext
{
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};
using Context = std::unique_ptr<EVP_CIPHER_CTX, FreeContext>;

// Fetched once: naming the cipher on every key set up looks it up in the provider again.
const EVP_CIPHER *aes256Ecb()
{
    static EVP_CIPHER *const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr);
    if (!cipher)
        throw Error(ErrorCode::InvalidArgument, "AES unavailable");
    return cipher;
}

Context newContext()
{
    Context ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_EncryptInit_ex2(ctx.get(), aes256Ecb(), nullptr, nullptr, nullptr) != 1)
        throw Error(ErrorCode::InvalidArgument, "AES initialisation failed");
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    return ctx;
}

void rekey(EVP_CIPHER_CTX *ctx, const std::uint8_t key[32])
{
    if (EVP_EncryptInit_ex2(ctx, nullptr, key, nullptr, nullptr) != 1)
        throw Error(ErrorCode::InvalidArgument, "AES initialisation failed");
}

void encryptBlocks(
    EVP_CIPHER_CTX *ctx, const std::uint8_t *in, std::uint8_t *out, std::size_t blocks)
{
    int len = 0;
    if (EVP_EncryptUpdate(ctx, out, &len, in, static_cast<int>(16 * blocks)) != 1)
        throw Error(ErrorCode::InvalidArgument, "AES failed");
}

// Each thread keeps the key schedule of the instance it used last, and one context that takes
// the per-record keys: a record then costs two key expansions, not two context set ups and three
// expansions. An instance is told by its number, never by its address, which a later one may
// reuse.
struct ThreadContexts
{
    std::uint64_t owner = 0;
    Context master;
    Context record;
};

thread_local ThreadContexts t_contexts;

ThreadContexts &contextsFor(std::uint64_t owner, ByteView key)
{
    auto &contexts = t_contexts;
    if (!contexts.master) {
        contexts.master = newContext();
        contexts.record = newContext();
    }
    if (contexts.owner != owner) {
        contexts.owner = 0;
        rekey(contexts.master.get(), key.data());
        contexts.owner = owner;
    }
    return contexts;
}

std::atomic<std::uint64_t> g_instances {0};

struct RecordKeys
{
    std::uint8_t auth[16];
    std::uint8_t enc[32];
    ~RecordKeys() { sodium_memzero(this, sizeof *this); }
};

// Message authentication and encryption keys: first halves of AES_K(LE32(i) ‖ nonce), i = 0..5.
void derive_keys(EVP_CIPHER_CTX *master, ByteView nonce, RecordKeys &keys)
{
    std::uint8_t in[6 * 16] = {}, out[6 * 16];
    for (int i = 0; i < 6; ++i) {
        in[16 * i] = static_cast<std::uint8_t>(i);
        std::memcpy(in + 16 * i + 4, nonce.data(), 12);
    }
    encryptBlocks(master, in, out, 6);
    for (int i = 0; i < 2; ++i)
        std::memcpy(keys.auth + 8 * i, out + 16 * i, 8);
    for (int i = 0; i < 4; ++i)
        std::memcpy(keys.enc + 8 * i, out + 16 * (i + 2), 8);
    sodium_memzero(out, sizeof out);
}

// `aes` is keyed with the record's encryption key.
void compute_tag(EVP_CIPHER_CTX *aes, const RecordKeys &keys, ByteView nonce, ByteView aad,
    ByteView plaintext, std::uint8_t tag[16])
{
    detail::Polyval polyval(keys.auth);
    polyval.update_padded(aad);
    polyval.update_padded(plaintext);
    std::uint8_t lengths[16];
    const std::uint64_t bits[2]
        = {std::uint64_t {aad.size()} * 8, std::uint64_t {plaintext.size()} * 8};
    for (int i = 0; i < 16; ++i)
        lengths[i] = static_cast<std::uint8_t>(bits[i / 8] >> (8 * (i % 8)));
    polyval.update_padded(ByteView(lengths, 16));

    std::uint8_t s[16];
    polyval.finish(s);
    for (int i = 0; i < 12; ++i)
        s[i] ^= nonce[i];
    s[15] &= 0x7f;
    encryptBlocks(aes, s, tag, 1);
}

// CTR from the tag with its top bit set; only the first four bytes count, modulo 2^32.
void ctr_xor(EVP_CIPHER_CTX *aes, const std::uint8_t tag[16], ByteView in, std::uint8_t *out)
{
    std::uint8_t counter[16];
    std::memcpy(counter, tag, 16);
    counter[15] |= 0x80;
    std::uint32_t n = static_cast<std::uint32_t>(counter[0]) | (std::uint32_t {counter[1]} << 8)
        | (std::uint32_t {counter[2]} << 16) | (std::uint32_t {counter[3]} << 24);
    constexpr std::size_t kBatch = 64;
    std::uint8_t blocks[16 * kBatch], stream[16 * kBatch];
    for (std::size_t at = 0; at < in.size(); at += 16 * kBatch) {
        const std::size_t len = std::min(in.size() - at, 16 * kBatch);
        const std::size_t count = (len + 15) / 16;
        for (std::size_t b = 0; b < count; ++b, ++n) {
            std::memcpy(blocks + 16 * b, counter, 16);
            for (int i = 0; i < 4; ++i)
                blocks[16 * b + i] = static_cast<std::uint8_t>(n >> (8 * i));
        }
        encryptBlocks(aes, blocks, stream, count);
        for (std::size_t i = 0; i < len; ++i)
            out[at + i] = in[at + i] ^ stream[i];
    }
    sodium_memzero(stream, sizeof stream);
}

void check_nonce(ByteView nonce)
{
    if (nonce.size() != Aes256GcmSiv::kNonceSize)
        throw Error(ErrorCode::InvalidNonceSize);
}

} // namespace

Aes256GcmSiv::Aes256GcmSiv(ByteView key)
    : m_key(key)
    , m_id(++g_instances)
{
    if (key.size() != kKeySize)
        throw Error(ErrorCode::InvalidArgument, "invalid key size");
}

Aes256GcmSiv::~Aes256GcmSiv()
{
    // This thread's key schedule goes with the key (freeing a context clears it).
    if (t_contexts.owner == m_id) {
        t_contexts = ThreadContexts {};
    }
}

Bytes Aes256GcmSiv::encrypt(ByteView plaintext, ByteView nonce, ByteView aad) const
{
    check_nonce(nonce);
    if (plaintext.size() > kMaxLength || aad.size() > kMaxLength)
        throw Error(ErrorCode::InvalidArgument, "input too long");
    auto &contexts = contextsFor(m_id, m_key.view());
    RecordKeys keys;
    derive_keys(contexts.master.get(), nonce, keys);
    rekey(contexts.record.get(), keys.enc);
    Bytes out(plaintext.size() + kTagSize);
    std::uint8_t *tag = out.data() + plaintext.size();
    compute_tag(contexts.record.get(), keys, nonce, aad, plaintext, tag);
    ctr_xor(contexts.record.get(), tag, plaintext, out.data());
    return out;
}

SecretBytes Aes256GcmSiv::decrypt(ByteView ciphertext, ByteView nonce, ByteView aad) const
{
    check_nonce(nonce);
    if (ciphertext.size() < kTagSize)
        throw Error(ErrorCode::InvalidTag);
    if (ciphertext.size() - kTagSize > kMaxLength || aad.size() > kMaxLength)
        throw Error(ErrorCode::InvalidTag);
    auto &contexts = contextsFor(m_id, m_key.view());
    RecordKeys keys;
    derive_keys(contexts.master.get(), nonce, keys);
    rekey(contexts.record.get(), keys.enc);
    const ByteView body = ciphertext.first(ciphertext.size() - kTagSize);
    const std::uint8_t *tag = ciphertext.data() + body.size();
    SecretBytes plaintext(body.size());
    ctr_xor(contexts.record.get(), tag, body, plaintext.data());
    std::uint8_t expected[16];
    compute_tag(contexts.record.get(), keys, nonce, aad, plaintext.view(), expected);
    if (sodium_memcmp(expected, tag, kTagSize) != 0)
        throw Error(ErrorCode::InvalidTag); // the SecretBytes wipes the unauthenticated text
    return plaintext;
}

} // namespace sigproto
