/*
 * Parses, checks and writes the photo descriptor, and builds the text that a sealed blob is bound
 * to. fromJson checks that the fields are present and of the right type, then hands them to the
 * constructor, whose validate() checks the ranges, the identifier and the key, so parsed and
 * locally built descriptors pass the same rules. A refusal is thrown as PhotoFailure, with one
 * message for a key that does not decode and another for the other fields. Extra JSON fields are
 * ignored on reading and are not written back by toJson.
 */
#include "features/photos/domain/photo_descriptor.h"

#include "core/encoding/base64.h"
#include "features/photos/domain/photo_failure.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

namespace photos {

namespace {

const char kDescriptorDamaged[] = "Описание фотографии повреждено.";
const char kKeyDamaged[] = "Ключ фотографии повреждён.";
// The same on every device: it is bound into every sealed blob.
const char kPhotoLabel[] = "vesk/photo/v1:";

constexpr std::size_t kKeyBytes = 32;
// 32 bytes in padded Base64 take 44 characters: eleven groups of four, the last ending in a single
// '='.
constexpr std::size_t kKeyChars = 44;

bool lowerHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

std::string requireText(const nlohmann::ordered_json &object, const char *name)
{
    const auto it = object.find(name);
    if (it == object.end() || !it->is_string())
        throw PhotoFailure(kDescriptorDamaged);
    return it->get<std::string>();
}

// Integers only: 640.0, "640" and numbers past the 64-bit range are refused.
std::int64_t requireInteger(const nlohmann::ordered_json &object, const char *name)
{
    const auto it = object.find(name);
    if (it == object.end())
        throw PhotoFailure(kDescriptorDamaged);
    if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        // Checked before the cast, which would turn 9223372036854775808 into a negative number.
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            throw PhotoFailure(kDescriptorDamaged);
        return static_cast<std::int64_t>(value);
    }
    // Negative integers pass this point; validate() refuses them by its range checks.
    if (!it->is_number_integer())
        throw PhotoFailure(kDescriptorDamaged);
    return it->get<std::int64_t>();
}

} // namespace

bool PhotoLimits::validId(std::string_view id)
{
    if (id.size() != 36)
        return false;
    // Tracks just the 32 digits, so the dashes do not hide an all-zero identifier.
    bool allZero = true;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash) {
            if (id[i] != '-')
                return false;
            continue;
        }
        if (!lowerHex(id[i]))
            return false;
        allZero = allZero && id[i] == '0';
    }
    return !allZero;
}

PhotoDescriptor::PhotoDescriptor(std::string id, std::string key, std::int64_t width,
    std::int64_t height, std::int64_t byteLength, std::int64_t version)
    : m_id(std::move(id))
    , m_key(std::move(key))
    , m_width(width)
    , m_height(height)
    , m_byteLength(byteLength)
    , m_version(version)
{
    validate();
}

PhotoDescriptor PhotoDescriptor::fromJson(const nlohmann::ordered_json &value)
{
    if (!value.is_object())
        throw PhotoFailure(kDescriptorDamaged);
    const auto version = requireInteger(value, "v");
    auto id = requireText(value, "id");
    auto key = requireText(value, "key");
    const auto width = requireInteger(value, "width");
    const auto height = requireInteger(value, "height");
    const auto byteLength = requireInteger(value, "byteLength");
    return PhotoDescriptor(std::move(id), std::move(key), width, height, byteLength, version);
}

nlohmann::ordered_json PhotoDescriptor::toJson() const
{
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["v"] = m_version;
    out["id"] = m_id;
    out["key"] = m_key;
    out["width"] = m_width;
    out["height"] = m_height;
    out["byteLength"] = m_byteLength;
    return out;
}

void PhotoDescriptor::validate() const
{
    if (m_version != 1 || !PhotoLimits::validId(m_id) || m_width < 1 || m_height < 1
        || m_width > PhotoLimits::kMaxSide || m_height > PhotoLimits::kMaxSide
        || m_byteLength < PhotoLimits::kMinBytes || m_byteLength > PhotoLimits::kMaxBytes)
        throw PhotoFailure(kDescriptorDamaged);
    // Decoded just to prove that the key is well formed: a bad one throws from decodeKey with its
    // own message, and the bytes are cleared at once.
    auto key = decodeKey();
    key.clear();
}

core::SecretBytes PhotoDescriptor::decodeKey() const
{
    if (m_key.size() != kKeyChars)
        throw PhotoFailure(kKeyDamaged);
    try {
        return core::base64::decodeSecret(m_key, kKeyBytes, "photo key");
    } catch (const core::FormatError &) {
        throw PhotoFailure(kKeyDamaged);
    }
}

std::string PhotoDescriptor::toString() const
{
    return "PhotoDescriptor(" + m_id + ", " + std::to_string(m_width) + "x"
        + std::to_string(m_height) + ")";
}

// For a 1280x960 photo of 204800 bytes this gives the label, the id and then :1280:960:204800.
// Sealing and opening must use the same bytes, so the order, the separators and the decimal form
// are fixed; the key and the version field are left out.
std::string PhotoDescriptor::associatedData() const
{
    return kPhotoLabel + m_id + ":" + std::to_string(m_width) + ":" + std::to_string(m_height) + ":"
        + std::to_string(m_byteLength);
}

} // namespace photos
