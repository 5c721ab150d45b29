/*
 * Checks how a photo is sealed into a blob and opened again under its descriptor. A blob is a
 * version byte, a nonce of 24 bytes, the ciphertext and a tag of 16 bytes, so it is 41 bytes
 * longer than the JPEG. The id, the size in pixels and the byte length are bound to it, so opening
 * needs the same descriptor that sealed it. The tests compare with fixed vectors, alter one thing
 * at a time, and forge an authentic blob whose descriptor is untrue.
 */
#include "features/photos/crypto/photo_crypto.h"
#include "features/photos/domain/photo_failure.h"
#include "photo_test_support.h"
#include "photo_vectors.h"

#include <gtest/gtest.h>
#include <sodium.h>

namespace photos::test {
namespace {

const char kBlobDamaged[] = "Зашифрованная фотография повреждена.";

// The defaults describe the sample JPEG, which is 3 x 2. A negative byteLength stands for the real
// length of that JPEG; another value makes a descriptor that does not fit it.
PhotoDescriptor descriptorOf(const PhotoVector &v, std::int64_t width = 3, std::int64_t height = 2,
    std::int64_t byteLength = -1)
{
    const auto jpegSize = static_cast<std::int64_t>(fromHex(kJpegHex).size());
    return PhotoDescriptor(v.id, v.key, width, height, byteLength < 0 ? jpegSize : byteLength);
}

template <typename F> std::string failureOf(F &&f)
{
    try {
        f();
    } catch (const PhotoFailure &failure) {
        return failure.message();
    }
    return "succeeded";
}

TEST(PhotoCrypto, SealsAndOpensLikeTheIndependentTool)
{
    const auto crypto = PhotoCrypto::create();
    // Two calls give the same object, so callers share one instance.
    EXPECT_EQ(crypto, PhotoCrypto::create());
    const auto jpeg = fromHex(kJpegHex);
    for (const auto &v : kPhotoVectors) {
        SCOPED_TRACE(v.id);
        const auto d = descriptorOf(v);
        // sealWith() takes the nonce from outside, which makes the output repeatable and lets it
        // be compared byte for byte. seal() picks its own.
        EXPECT_EQ(toHex(crypto->sealWith(d, jpeg, fromHex(v.nonceHex))), v.blobHex);
        EXPECT_EQ(toHex(crypto->open(d, fromHex(v.blobHex))), kJpegHex);
    }
}

TEST(PhotoCrypto, RefusesTamperedTruncatedAndRebound)
{
    const auto crypto = PhotoCrypto::create();
    const auto &v = kPhotoVectors[0];
    const auto blob = fromHex(v.blobHex);
    const auto d = descriptorOf(v);
    auto flip = [&](std::size_t at) {
        auto copy = blob;
        copy[at] ^= 0x01;
        return copy;
    };
    // Growing pads with zeros, so the longer blob differs from the real one just by a trailing
    // byte.
    auto sized = [&](std::size_t size) {
        auto copy = blob;
        copy.resize(size, 0);
        return copy;
    };
    auto versioned = blob;
    versioned[0] = 0x02;
    // Index 1 is the first byte of the nonce, index 40 lies in the ciphertext that begins at 25,
    // and the last byte belongs to the tag. The rows after them keep the blob intact and change
    // the descriptor instead. The message is the same throughout, so it does not show which check
    // failed.
    const struct
    {
        const char *why;
        PhotoDescriptor descriptor;
        std::vector<std::uint8_t> blob;
    } cases[] = {
        {"nonce altered", d, flip(1)},
        {"ciphertext altered", d, flip(40)},
        {"tag altered", d, flip(blob.size() - 1)},
        {"one byte short", d, sized(blob.size() - 1)},
        {"one byte long", d, sized(blob.size() + 1)},
        {"version byte 2", d, versioned},
        {"other key", PhotoDescriptor(v.id, kPhotoVectors[1].key, 3, 2, d.byteLength()), blob},
        {"other id", PhotoDescriptor(kPhotoVectors[1].id, v.key, 3, 2, d.byteLength()), blob},
        {"other width", descriptorOf(v, 4, 2), blob},
        {"other height", descriptorOf(v, 3, 3), blob},
        {"other length", descriptorOf(v, 3, 2, d.byteLength() + 1), blob},
        {"empty", d, {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(failureOf([&] { crypto->open(c.descriptor, c.blob); }), kBlobDamaged) << c.why;
}

TEST(PhotoCrypto, AuthenticBoxWithoutTheStatedJpegIsRefused)
{
    const auto crypto = PhotoCrypto::create();
    const auto &v = kPhotoVectors[0];
    const auto jpeg = fromHex(kJpegHex);
    // The sample is 3 x 2 but the descriptor says 30 x 20, with the right length.
    const PhotoDescriptor claimed(v.id, v.key, 30, 20, static_cast<std::int64_t>(jpeg.size()));
    // Sealed under the claimed descriptor straight with libsodium, as a hostile sender could.
    std::vector<std::uint8_t> forged(jpeg.size() + 41);
    forged[0] = 0x01;
    const auto nonce = fromHex(v.nonceHex);
    std::copy(nonce.begin(), nonce.end(), forged.begin() + 1);
    const auto ad = claimed.associatedData();
    const auto key = claimed.decodeKey();
    unsigned long long written = 0;
    // The combined form writes the ciphertext and then the tag at offset 25, filling the remaining
    // size + 16 bytes. The null argument is the secret nonce, which this construction does not
    // use.
    crypto_aead_xchacha20poly1305_ietf_encrypt(forged.data() + 25, &written, jpeg.data(),
        jpeg.size(), reinterpret_cast<const std::uint8_t *>(ad.data()), ad.size(), nullptr,
        nonce.data(), key.data());
    // The tag is valid here, so decryption succeeds, and the refusal has to come from comparing
    // the decrypted JPEG with its descriptor.
    EXPECT_EQ(failureOf([&] { crypto->open(claimed, forged); }), kBlobDamaged);
    // The sealing side refuses the same mismatch before anything is encrypted.
    EXPECT_EQ(failureOf([&] { crypto->sealWith(claimed, jpeg, fromHex(v.nonceHex)); }),
        "Размеры фотографии не совпадают с описанием.");
    // Breaks the JPEG's start marker while the length and the descriptor stay right.
    auto notJpeg = jpeg;
    notJpeg[0] = 0x00;
    EXPECT_EQ(failureOf([&] { crypto->sealWith(descriptorOf(v), notJpeg, fromHex(v.nonceHex)); }),
        "Фотография повреждена.");
}

TEST(PhotoCrypto, SealingTwiceGivesFreshIdsKeysAndBlobs)
{
    const auto crypto = PhotoCrypto::create();
    const EncodedPhoto photo {fromHex(kJpegHex), 3, 2};
    const auto a = crypto->seal(photo);
    const auto b = crypto->seal(photo);
    EXPECT_NE(a.descriptor.id(), b.descriptor.id());
    EXPECT_NE(a.descriptor.key(), b.descriptor.key());
    // Bytes 1 to 24 hold the nonce. It must differ between two sealings of the same photo, as must
    // the key.
    EXPECT_NE(toHex(std::span(a.bytes).subspan(1, 24)), toHex(std::span(b.bytes).subspan(1, 24)));
    EXPECT_EQ(a.bytes.size(), photo.bytes.size() + 41);
    EXPECT_EQ(a.descriptor.width(), 3);
    EXPECT_EQ(toHex(crypto->open(a.descriptor, a.bytes)), kJpegHex);
    EXPECT_EQ(toHex(photo.bytes), kJpegHex);
    // A blob opens only under its own descriptor.
    EXPECT_EQ(failureOf([&] { crypto->open(b.descriptor, a.bytes); }), kBlobDamaged);
    // 1281 is over the limit of 1280 for a side. The message is the one for a bad descriptor, not
    // for a size mismatch, so the limit is checked before the JPEG is looked at.
    EXPECT_EQ(failureOf([&] {
        crypto->seal(EncodedPhoto {fromHex(kJpegHex), 1281, 2});
    }),
        "Описание фотографии повреждено.");
}

} // namespace
} // namespace photos::test
