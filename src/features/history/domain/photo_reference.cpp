/*
 * Checks a photo descriptor held as JSON and returns its photo id. Presence and types are tested
 * first, then the ranges and the id, and the key last, so later steps can read fields without
 * testing for them again. Each refusal is a HistoryFailure without flags, with one text for the
 * descriptor and another for the key.
 */
#include "features/history/domain/photo_reference.h"

#include "core/crypto/secret_bytes.h"
#include "core/encoding/base64.h"
#include "core/encoding/text_form.h"
#include "core/failure/failure.h"
#include "features/history/domain/history_failure.h"

#include <algorithm>

namespace history {

namespace {

// The photo area's limits: the history sits above it and cannot ask it.
constexpr std::int64_t kMaxSide = 1280;
constexpr std::int64_t kMinBytes = 4;
constexpr std::int64_t kMaxBytes = 512000;
constexpr std::size_t kKeyBytes = 32;
// Padded Base64 of 32 bytes: 11 groups of 4 characters.
constexpr std::size_t kKeyChars = 44;

const char kDescriptorDamaged[] = "Описание фотографии повреждено.";
const char kKeyDamaged[] = "Ключ фотографии повреждён.";

bool validPhotoId(const std::string &id)
{
    // The second test refuses the UUID made only of zeros, which has a valid form.
    return core::isLowerUuidText(id)
        && std::any_of(id.begin(), id.end(), [](char c) { return c != '0' && c != '-'; });
}

// An integer in [low, high]; a number past the signed range is not read as a negative one.
bool within(const JsonMap &value, std::int64_t low, std::int64_t high)
{
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        // The upper bound is compared unsigned before the cast; 18446744073709551615 would
        // otherwise turn into -1.
        return number <= static_cast<std::uint64_t>(high)
            && static_cast<std::int64_t>(number) >= low;
    }
    return value.is_number_integer() && value.get<std::int64_t>() >= low
        && value.get<std::int64_t>() <= high;
}

} // namespace

std::string photoIdOf(const JsonMap &photo)
{
    const auto integer
        = [&](const char *name) { return photo.contains(name) && photo[name].is_number_integer(); };
    const auto text
        = [&](const char *name) { return photo.contains(name) && photo[name].is_string(); };
    if (!photo.is_object() || !integer("v") || !text("id") || !text("key") || !integer("width")
        || !integer("height") || !integer("byteLength"))
        throw HistoryFailure(kDescriptorDamaged);
    auto id = photo["id"].get<std::string>();
    if (!within(photo["v"], 1, 1) || !validPhotoId(id) || !within(photo["width"], 1, kMaxSide)
        || !within(photo["height"], 1, kMaxSide)
        || !within(photo["byteLength"], kMinBytes, kMaxBytes))
        throw HistoryFailure(kDescriptorDamaged);
    const auto &key = photo["key"].get_ref<const std::string &>();
    if (key.size() != kKeyChars)
        throw HistoryFailure(kKeyDamaged);
    try {
        // Decoded only to prove that the text yields 32 bytes; the key is not returned, so its
        // bytes are cleared at once.
        auto bytes = core::base64::decodeSecret(key, kKeyBytes, "photo key");
        bytes.clear();
    } catch (const core::FormatError &) {
        throw HistoryFailure(kKeyDamaged);
    }
    return id;
}

} // namespace history
