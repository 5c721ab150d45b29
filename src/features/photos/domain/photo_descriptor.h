#pragma once

// The photo descriptor that rides inside messages and history records, and the identifier rule
// of the whole photo area. Every descriptor that exists has been validated.

#include "core/crypto/secret_bytes.h"

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace photos {

struct PhotoLimits
{
    static constexpr std::int64_t kMaxSide = 1280;
    static constexpr std::int64_t kMinBytes = 4;
    static constexpr std::int64_t kMaxBytes = 512000;
    // Version byte, nonce and tag around the JPEG.
    static constexpr std::int64_t kBlobOverhead = 41;
    static constexpr std::int64_t kMinBlob = kMinBytes + kBlobOverhead;
    static constexpr std::int64_t kMaxBlob = kMaxBytes + kBlobOverhead;

    // Lower-case 8-4-4-4-12 hexadecimal, any version digit, never all zero.
    static bool validId(std::string_view id);
};

class PhotoDescriptor
{
public:
    PhotoDescriptor(std::string id, std::string key, std::int64_t width, std::int64_t height,
        std::int64_t byteLength, std::int64_t version = 1);

    static PhotoDescriptor fromJson(const nlohmann::ordered_json &value);
    nlohmann::ordered_json toJson() const;
    void validate() const;
    // The 32 key bytes; "Ключ фотографии повреждён." when the text is not canonical.
    core::SecretBytes decodeKey() const;
    // Never shows the key or the byte length.
    std::string toString() const;
    // What the blob is bound to besides the key.
    std::string associatedData() const;

    const std::string &id() const { return m_id; }
    const std::string &key() const { return m_key; }
    std::int64_t width() const { return m_width; }
    std::int64_t height() const { return m_height; }
    std::int64_t byteLength() const { return m_byteLength; }
    std::int64_t version() const { return m_version; }

    bool operator==(const PhotoDescriptor &) const = default;

private:
    std::string m_id;
    std::string m_key;
    std::int64_t m_width;
    std::int64_t m_height;
    std::int64_t m_byteLength;
    std::int64_t m_version;
};

// What the encoder yields and sealing takes.
struct EncodedPhoto
{
    std::vector<std::uint8_t> bytes;
    std::int64_t width = 0;
    std::int64_t height = 0;
};

struct SealedPhoto
{
    std::vector<std::uint8_t> bytes;
    PhotoDescriptor descriptor;
};

} // namespace photos
