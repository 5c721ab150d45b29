#pragma once

// Avatars: the placeholder's colours and initials, the per-account in-memory cache, the check of
// an avatar that arrives from the server, and the encoder of the own avatar.

#include "core/failure/failure.h"

#include <QImage>
#include <QString>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace photos {

class AvatarFailure : public core::Failure
{
public:
    explicit AvatarFailure(std::string message)
        : core::Failure(std::move(message), "avatar")
    { }
};

struct AvatarPlaceholder
{
    struct Colors
    {
        std::uint32_t top;
        std::uint32_t bottom;
    };
    static std::size_t paletteIndex(const QString &userId);
    static Colors colors(const QString &userId);
    // One or two upper-case characters, or "?".
    static QString initials(const std::optional<QString> &displayName, const QString &nickname);
};

class AvatarCache
{
public:
    static constexpr std::size_t kCapacity = 300;

    // A hit becomes the most recent entry.
    std::optional<std::vector<std::uint8_t>> get(const std::string &avatarId);
    void put(const std::string &avatarId, std::vector<std::uint8_t> bytes);
    std::size_t size() const { return m_order.size(); }

private:
    using Entry = std::pair<std::string, std::vector<std::uint8_t>>;
    std::list<Entry> m_order; // least recent first
    std::unordered_map<std::string, std::list<Entry>::iterator> m_index;
};

// An avatar image from a server answer: at most 349528 characters of canonical Base64, and an
// image whose header states sides of 1 to 1280 pixels, read before anything is decoded.
// "Не удалось проверить ответ сервера." otherwise.
std::vector<std::uint8_t> checkedServerAvatar(const std::string &base64Text);

struct NormalizedAvatar
{
    std::vector<std::uint8_t> bytes;
    int width = 0;
    int height = 0;
    // The same pixels for the crop page, so the window's thread decodes nothing.
    QImage picture;
};

struct AvatarCrop
{
    double left = 0;
    double size = 1;
    double top = 0;
};

struct AvatarEncoder
{
    // Orientation applied, longer side at most 1280, flattened on white, JPEG quality 92. Blocks
    // for up to the photo decoding limit.
    static NormalizedAvatar normalizeSync(const std::vector<std::uint8_t> &bytes);
    // The square of the crop, at most 512 pixels a side and 262144 bytes.
    static std::vector<std::uint8_t> encode(
        const std::vector<std::uint8_t> &normalized, const AvatarCrop &crop);
};

} // namespace photos
