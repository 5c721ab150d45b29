// HMAC, HKDF and SHA-512 on libsodium (incremental, no per-call algorithm fetch); AES-CBC on
// OpenSSL.
#include <algorithm>
#include <memory>
#include <openssl/evp.h>
#include <sigproto/crypto.h>
#include <sigproto/errors.h>
#include <sodium.h>

namespace sigproto {

// The parts are hashed as one concatenated message, so callers need no joined buffer and the
// boundaries between parts leave no trace: parts of 2 and 1 bytes give the same tag as the same
// bytes split 1 and 2.
Digest32 hmac_sha256(ByteView key, std::initializer_list<ByteView> parts)
{
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, key.data(), key.size());
    for (const auto &part : parts)
        crypto_auth_hmacsha256_update(&state, part.data(), part.size());
    Digest32 out;
    crypto_auth_hmacsha256_final(&state, out.data());
    sodium_memzero(&state, sizeof state);
    return out;
}

SecretBytes hkdf_sha256(
    ByteView ikm, std::optional<ByteView> salt, ByteView info, std::size_t length)
{
    // The block counter is one byte, which limits the output to 255 blocks of 32 bytes, or 8160.
    // At exactly 8160 the last block uses counter 255 and the loop ends before the wrapped value
    // is used.
    if (length > 255 * 32)
        throw Error(ErrorCode::InvalidArgument, "HKDF output too long");
    static const std::uint8_t zeros[32] = {};
    const ByteView salt_bytes = salt && !salt->empty() ? *salt : ByteView(zeros, sizeof zeros);
    Digest32 prk = hmac_sha256(salt_bytes, {ikm});
    SecretBytes out(length);
    Digest32 block {};
    std::size_t written = 0;
    for (std::uint8_t counter = 1; written < length; ++counter) {
        const ByteView previous = counter == 1 ? ByteView() : ByteView(block);
        // Each block hashes the one before it. The view previous points into block, which works
        // because the new digest is complete before the assignment overwrites it. For length 80
        // the loop takes 32, 32 and 16 bytes.
        block = hmac_sha256(prk, {previous, info, ByteView(&counter, 1)});
        const std::size_t take = std::min<std::size_t>(32, length - written);
        std::copy_n(block.begin(), take, out.data() + written);
        written += take;
    }
    sodium_memzero(prk.data(), prk.size());
    sodium_memzero(block.data(), block.size());
    return out;
}

Digest64 sha512(std::initializer_list<ByteView> parts)
{
    crypto_hash_sha512_state state;
    crypto_hash_sha512_init(&state);
    for (const auto &part : parts)
        crypto_hash_sha512_update(&state, part.data(), part.size());
    Digest64 out;
    crypto_hash_sha512_final(&state, out.data());
    return out;
}

namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherCtx cbc_context(ByteView key, ByteView iv, bool encrypt)
{
    // EVP gets bare pointers and reads a fixed 32 and 16 bytes, so the sizes have to be checked
    // here.
    if (key.size() != 32 || iv.size() != 16)
        throw Error(ErrorCode::InvalidArgument, "AES-256-CBC needs a 32-byte key and a 16-byte IV");
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx
        || EVP_CipherInit_ex(
               ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0)
            != 1)
        throw Error(ErrorCode::InvalidArgument, "AES-256-CBC set-up failed");
    return ctx;
}

} // namespace

Bytes aes256_cbc_encrypt(ByteView key, ByteView iv, ByteView plaintext)
{
    auto ctx = cbc_context(key, iv, true);
    // OpenSSL's default padding adds 1 to 16 bytes, so 16 spare bytes suffice. A 20-byte plaintext
    // gives len 16 and tail 16, and the 36-byte buffer is cut to 32.
    Bytes out(plaintext.size() + 16);
    int len = 0, tail = 0;
    if (EVP_CipherUpdate(
            ctx.get(), out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size()))
            != 1
        || EVP_CipherFinal_ex(ctx.get(), out.data() + len, &tail) != 1)
        throw Error(ErrorCode::InvalidArgument, "AES-256-CBC encryption failed");
    out.resize(static_cast<std::size_t>(len + tail));
    return out;
}

SecretBytes aes256_cbc_decrypt(ByteView key, ByteView iv, ByteView ciphertext)
{
    if (ciphertext.empty() || ciphertext.size() % 16 != 0)
        throw Error(ErrorCode::InvalidMessage, "invalid ciphertext length");
    auto ctx = cbc_context(key, iv, false);
    SecretBytes out(ciphertext.size());
    int len = 0, tail = 0;
    if (EVP_CipherUpdate(
            ctx.get(), out.data(), &len, ciphertext.data(), static_cast<int>(ciphertext.size()))
            != 1
        || EVP_CipherFinal_ex(ctx.get(), out.data() + len, &tail) != 1)
        throw Error(ErrorCode::InvalidMessage, "failed to decrypt");
    // The final call has stripped the padding, so 32 ciphertext bytes leave 16 to 31 here.
    SecretBytes exact(out.view().first(static_cast<std::size_t>(len + tail)));
    return exact;
}

// The length test may return early; the contents are compared without an early exit. Two empty
// views are equal.
bool constant_time_equal(ByteView a, ByteView b)
{
    return a.size() == b.size() && (a.empty() || sodium_memcmp(a.data(), b.data(), a.size()) == 0);
}

} // namespace sigproto
