/*
 * Seals an encoded photo into a blob with XChaCha20-Poly1305 and opens it again. A blob is one
 * version byte, the 24-byte nonce, the ciphertext and a 16-byte tag. The descriptor holds the key,
 * the sides and the JPEG's length, and its associated data is authenticated with the photo, so the
 * same descriptor must be at hand to open the blob. Sealing and opening both run checkJpeg, so the
 * descriptor and the picture have to agree each way.
 */
#include "features/photos/crypto/photo_crypto.h"

#include "core/encoding/base64.h"
#include "core/id/uuid.h"
#include "features/photos/domain/photo_failure.h"

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>
#include <cstring>
#include <new>
#include <sodium.h>
#include <stdexcept>

namespace photos {

namespace {

const char kBlobDamaged[] = "Зашифрованная фотография повреждена.";
constexpr std::uint8_t kBlobVersion = 0x01;
constexpr std::size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;

// The key in guarded memory, readable only while libsodium uses it, freed on every path.
class GuardedKey
{
public:
    explicit GuardedKey(std::span<const std::uint8_t> key)
    {
        // libsodium reads exactly this many bytes from the pointer, whatever the span's length.
        if (key.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES)
            throw std::out_of_range("photo key must be 32 bytes");
        m_data = static_cast<std::uint8_t *>(sodium_malloc(key.size()));
        if (!m_data)
            throw std::bad_alloc();
        std::memcpy(m_data, key.data(), key.size());
        // From here on the page faults on any access until read() opens it.
        sodium_mprotect_noaccess(m_data);
    }
    // sodium_free lifts the protection itself and zeroes the memory before releasing it.
    ~GuardedKey() { sodium_free(m_data); }
    GuardedKey(const GuardedKey &) = delete;
    GuardedKey &operator=(const GuardedKey &) = delete;

    // The pointer may be used until close(); each read() is paired with one right after the
    // libsodium call.
    const std::uint8_t *read() const
    {
        sodium_mprotect_readonly(m_data);
        return m_data;
    }
    void close() const { sodium_mprotect_noaccess(m_data); }

private:
    std::uint8_t *m_data = nullptr;
};

} // namespace

// Clearing alone would leave the old bytes in the vector's storage. sodium_memzero is a write the
// compiler does not drop.
void wipe(std::vector<std::uint8_t> &bytes)
{
    if (!bytes.empty())
        sodium_memzero(bytes.data(), bytes.size());
    bytes.clear();
}

void checkJpeg(const PhotoDescriptor &descriptor, std::span<const std::uint8_t> jpeg)
{
    // The length tests come first and protect the indexing of the two start-of-image bytes.
    if (static_cast<std::int64_t>(jpeg.size()) != descriptor.byteLength() || jpeg.size() < 4
        || jpeg[0] != 0xFF || jpeg[1] != 0xD8)
        throw PhotoFailure("Фотография повреждена.");
    // A view, not a copy: no second plain buffer to wipe.
    const auto view = QByteArray::fromRawData(
        reinterpret_cast<const char *>(jpeg.data()), static_cast<qsizetype>(jpeg.size()));
    QBuffer buffer;
    buffer.setData(view);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "jpeg");
    reader.setAutoTransform(false);
    // Reads the stored sides from the header, before any orientation is applied and without
    // decoding pixels.
    const auto size = reader.size();
    if (!size.isValid() || size.width() != descriptor.width()
        || size.height() != descriptor.height())
        throw PhotoFailure("Размеры фотографии не совпадают с описанием.");
}

PhotoCrypto::PhotoCrypto()
{
    // A return of 1 means libsodium was already initialised, so only a negative value is a
    // failure.
    if (sodium_init() < 0)
        throw std::runtime_error("sodium_init failed");
}

// If the constructor throws, the static stays uninitialised and the next call tries again.
std::shared_ptr<PhotoCrypto> PhotoCrypto::create()
{
    // A function-local static: concurrent first callers share the one initialisation.
    static const auto instance = std::make_shared<PhotoCrypto>();
    return instance;
}

// Each photo gets a new id, key and nonce. The key survives only as text in the returned
// descriptor; without it the blob cannot be opened.
SealedPhoto PhotoCrypto::seal(const EncodedPhoto &photo) const
{
    auto rawKey = core::SecretBytes::random(crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
    const auto keyText = core::base64::encode(rawKey.view());
    // The descriptor takes the text form, so the raw key is dropped before the encryption starts.
    rawKey.clear();
    PhotoDescriptor descriptor(core::Uuid::generate().toString(), keyText, photo.width,
        photo.height, static_cast<std::int64_t>(photo.bytes.size()));
    std::uint8_t nonce[kNonceBytes];
    randombytes_buf(nonce, sizeof nonce);
    auto blob = sealWith(descriptor, photo.bytes, nonce);
    return SealedPhoto {std::move(blob), std::move(descriptor)};
}

// The caller chooses the nonce and must not repeat it under the same key: a repeat would reveal
// relations between the two photos and weaken the tag.
std::vector<std::uint8_t> PhotoCrypto::sealWith(const PhotoDescriptor &descriptor,
    std::span<const std::uint8_t> jpeg, std::span<const std::uint8_t> nonce) const
{
    if (nonce.size() != kNonceBytes)
        throw std::out_of_range("photo nonce must be 24 bytes");
    // Checked before encrypting, so no blob is made that open would refuse for its length or
    // sides.
    checkJpeg(descriptor, jpeg);
    auto rawKey = descriptor.decodeKey();
    const GuardedKey key(rawKey.view());
    rawKey.clear();
    const auto ad = descriptor.associatedData();
    // 1 + 24 + 16 adds 41 bytes: a JPEG of 100000 bytes gives a blob of 100041.
    std::vector<std::uint8_t> blob(1 + kNonceBytes + jpeg.size() + kTagBytes);
    blob[0] = kBlobVersion;
    std::memcpy(blob.data() + 1, nonce.data(), kNonceBytes);
    unsigned long long written = 0;
    const int rc = crypto_aead_xchacha20poly1305_ietf_encrypt(blob.data() + 1 + kNonceBytes,
        &written, jpeg.data(), jpeg.size(), reinterpret_cast<const std::uint8_t *>(ad.data()),
        ad.size(), nullptr, nonce.data(), key.read());
    key.close();
    if (rc != 0)
        throw std::runtime_error("crypto_aead_xchacha20poly1305_ietf_encrypt failed");
    return blob;
}

std::vector<std::uint8_t> PhotoCrypto::open(
    const PhotoDescriptor &descriptor, std::span<const std::uint8_t> blob) const
{
    descriptor.validate();
    // The length is compared before blob[0] is read. kBlobOverhead has to equal the 41 bytes that
    // sealWith adds, or its blobs would be refused here.
    if (static_cast<std::int64_t>(blob.size())
            != descriptor.byteLength() + PhotoLimits::kBlobOverhead
        || blob[0] != kBlobVersion)
        throw PhotoFailure(kBlobDamaged);
    auto rawKey = descriptor.decodeKey();
    const GuardedKey key(rawKey.view());
    rawKey.clear();
    const auto ad = descriptor.associatedData();
    std::vector<std::uint8_t> plain(static_cast<std::size_t>(descriptor.byteLength()));
    try {
        unsigned long long written = 0;
        // The nonce is read from offset 1, and the ciphertext with its tag from offset 25 to the
        // end.
        const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &written, nullptr,
            blob.data() + 1 + kNonceBytes, blob.size() - 1 - kNonceBytes,
            reinterpret_cast<const std::uint8_t *>(ad.data()), ad.size(), blob.data() + 1,
            key.read());
        key.close();
        if (rc != 0 || written != plain.size())
            throw PhotoFailure(kBlobDamaged);
        // The tag proves the bytes are those that were sealed, not that they form a JPEG with the
        // described sides.
        checkJpeg(descriptor, plain);
    } catch (...) {
        // Whatever fails inside the try, checkJpeg included, wipes the plain bytes and gives the
        // same message. Failures of validate and decodeKey arise before it and leave unchanged.
        wipe(plain);
        throw PhotoFailure(kBlobDamaged);
    }
    return plain;
}

} // namespace photos
