#pragma once

// Sealing of encoded photos into blobs under a key of their own, and opening them again with
// the descriptor. One instance serves the process.

#include "features/photos/domain/photo_descriptor.h"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace photos {

class PhotoCrypto
{
public:
    // The process's one instance; libsodium is initialised once, on the first call.
    static std::shared_ptr<PhotoCrypto> create();

    // A fresh id, key and nonce for every call; the caller's JPEG is left as it is.
    SealedPhoto seal(const EncodedPhoto &photo) const;
    // The plain JPEG; the caller wipes it when done. Any fault of the blob is reported as
    // "Зашифрованная фотография повреждена.".
    std::vector<std::uint8_t> open(
        const PhotoDescriptor &descriptor, std::span<const std::uint8_t> blob) const;

    // Sealing with a given id, key and nonce, for fixed-value tests only.
    std::vector<std::uint8_t> sealWith(const PhotoDescriptor &descriptor,
        std::span<const std::uint8_t> jpeg, std::span<const std::uint8_t> nonce) const;

    PhotoCrypto();
};

// Length, start-of-image marker and the header's size against the descriptor; the pixels are
// never decoded.
void checkJpeg(const PhotoDescriptor &descriptor, std::span<const std::uint8_t> jpeg);

// Overwrites a buffer that held plain photo bytes.
void wipe(std::vector<std::uint8_t> &bytes);

} // namespace photos
