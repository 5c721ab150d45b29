/*
 * Derives placeholder colours and initials from ids and names, keeps recently used avatars in
 * memory, checks avatars that arrive from the server and encodes the user's own. The own avatar
 * takes two steps: normalizeSync turns the picked file into an upright JPEG, and encode later cuts
 * the crop from those bytes. The server check returns the bytes it was given, still encoded.
 * Refusals leave as AvatarFailure with a text for the user.
 */
#include "features/photos/avatars/avatar.h"

#include "core/encoding/base64.h"
#include "core/presentation/qr_reader.h"
#include "features/photos/encoder/photo_encoder.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QRegularExpression>
#include <QStringList>
#include <QTextBoundaryFinder>
#include <algorithm>
#include <cmath>

namespace photos {

namespace {

const char kCannotOpen[] = "Не удалось открыть изображение.";
const char kUnverified[] = "Не удалось проверить ответ сервера.";
// The padded Base64 length of kMaxAvatarBytes: 262144 bytes make 87382 groups of three, the last
// one partial, at four characters each.
constexpr std::size_t kMaxAvatarChars = 349528;
constexpr int kMaxServerSide = 1280;
constexpr int kNormalSide = 1280;
constexpr int kAvatarSide = 512;
constexpr std::size_t kMaxAvatarBytes = 262144;

const AvatarPlaceholder::Colors kPalette[] = {
    {0xFFFF885E, 0xFFFF516A},
    {0xFFFFCD6A, 0xFFFFA85C},
    {0xFF82B1FF, 0xFF665FFF},
    {0xFFA0DE7E, 0xFF54CB68},
    {0xFF53EDD6, 0xFF28C9B7},
    {0xFF72D5FD, 0xFF2A9EF1},
    {0xFFE0A2F3, 0xFFD669ED},
};

// Cuts at a grapheme boundary, so a surrogate pair or a letter with combining marks is not split.
// An empty text has no next boundary and comes back as it is.
QString firstGrapheme(const QString &text)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    const auto end = finder.toNextBoundary();
    return end <= 0 ? text : text.left(end);
}

QImage decodeOriented(const std::vector<std::uint8_t> &bytes)
{
    // Borrows the vector's memory without copying, so `bytes` must outlive the reader; the
    // returned image owns its pixels.
    auto data = QByteArray::fromRawData(
        reinterpret_cast<const char *>(bytes.data()), static_cast<qsizetype>(bytes.size()));
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    QImage image;
    if (!reader.read(&image) || image.isNull())
        throw AvatarFailure(kCannotOpen);
    return image;
}

// JPEG stores no alpha, so transparent pixels are painted over white first. An opaque image is
// returned without a repaint.
QImage flatten(const QImage &image)
{
    if (!image.hasAlphaChannel())
        return image;
    QImage canvas(image.size(), QImage::Format_RGB32);
    canvas.fill(Qt::white);
    QPainter painter(&canvas);
    painter.drawImage(0, 0, image);
    return canvas;
}

QByteArray jpeg(const QImage &image, int quality)
{
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "JPEG", quality))
        throw AvatarFailure(kCannotOpen);
    return out;
}

int nearest(double value)
{
    return static_cast<int>(std::lround(value));
}

} // namespace

// 32-bit FNV-1a over UTF-16 units, wrapping on overflow. Lower-casing first gives ids that differ
// only in case the same colours. The divisor must equal the length of kPalette; an empty id leaves
// the start value, whose remainder is 2.
std::size_t AvatarPlaceholder::paletteIndex(const QString &userId)
{
    std::uint32_t hash = 0x811C9DC5u;
    for (const QChar unit : userId.toLower())
        hash = (hash ^ unit.unicode()) * 0x01000193u;
    return hash % 7;
}

AvatarPlaceholder::Colors AvatarPlaceholder::colors(const QString &userId)
{
    return kPalette[paletteIndex(userId)];
}

// A display name that is not blank is split at white space, otherwise the nickname at dots,
// underscores and hyphens. The first and last parts count: "Anna Maria Lee" gives "AL",
// "ivan_petrov" gives "IP", "anna" gives "A".
QString AvatarPlaceholder::initials(
    const std::optional<QString> &displayName, const QString &nickname)
{
    const auto trimmed = displayName ? displayName->trimmed() : QString();
    const auto parts = trimmed.isEmpty()
        ? nickname.split(QRegularExpression(QStringLiteral("[._-]")), Qt::SkipEmptyParts)
        : trimmed.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
    // Reached with a blank display name and a nickname that is empty or made of separators.
    if (parts.isEmpty())
        return QStringLiteral("?");
    auto out = firstGrapheme(parts.first());
    if (parts.size() >= 2)
        out += firstGrapheme(parts.last());
    return out.toUpper();
}

std::optional<std::vector<std::uint8_t>> AvatarCache::get(const std::string &avatarId)
{
    const auto found = m_index.find(avatarId);
    if (found == m_index.end())
        return std::nullopt;
    // Splicing relinks the node without copying the bytes, and the iterator kept in m_index stays
    // valid.
    m_order.splice(m_order.end(), m_order, found->second);
    return found->second->second;
}

void AvatarCache::put(const std::string &avatarId, std::vector<std::uint8_t> bytes)
{
    // An existing entry is removed first, so an id has one node and its new bytes count as the
    // most recent. The node goes before the index entry that holds its iterator.
    if (const auto found = m_index.find(avatarId); found != m_index.end()) {
        m_order.erase(found->second);
        m_index.erase(found);
    }
    m_order.emplace_back(avatarId, std::move(bytes));
    m_index[avatarId] = std::prev(m_order.end());
    // The 301st entry pushes out the front one. Its key is read from the node, so the index entry
    // is erased before the node.
    while (m_order.size() > kCapacity) {
        m_index.erase(m_order.front().first);
        m_order.pop_front();
    }
}

std::vector<std::uint8_t> checkedServerAvatar(const std::string &base64Text)
{
    // The length is tested before decoding, so an oversized answer costs no decoding memory.
    if (base64Text.size() > kMaxAvatarChars)
        throw AvatarFailure(kUnverified);
    auto bytes = core::base64::decode(base64Text);
    if (!bytes || bytes->empty())
        throw AvatarFailure(kUnverified);
    auto data = QByteArray::fromRawData(
        reinterpret_cast<const char *>(bytes->data()), static_cast<qsizetype>(bytes->size()));
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // Takes the sides from the header without decoding pixels. QSize counts 0 as valid, hence the
    // separate lower bound below.
    const auto size = reader.size();
    if (!size.isValid() || size.width() < 1 || size.height() < 1 || size.width() > kMaxServerSide
        || size.height() > kMaxServerSide)
        throw AvatarFailure(kUnverified);
    return std::move(*bytes);
}

NormalizedAvatar AvatarEncoder::normalizeSync(const std::vector<std::uint8_t> &bytes)
{
    // A picked picture may take minutes and gigabytes to decode: the reader process decodes it
    // upright and fitted, under its time and memory limits, as it does a photo.
    using Outcome = presentation::DecodedPicture::Outcome;
    auto decoded = presentation::decodePictureWithin(
        QByteArray(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size())),
        kNormalSide, PhotoEncoder::kDecodeLimitMs);
    if (decoded.outcome == Outcome::tooSlow)
        throw AvatarFailure(PhotoEncoder::kTooComplex);
    if (decoded.outcome != Outcome::decoded || decoded.pixels.isNull())
        throw AvatarFailure(kCannotOpen);
    // When flattening made a new canvas, dropping the decoded pixels frees them before the JPEG is
    // written; otherwise `image` still shares them.
    QImage image = flatten(decoded.pixels);
    decoded.pixels = QImage();
    const auto out = jpeg(image, 92);
    return {{out.begin(), out.end()}, image.width(), image.height(), image};
}

// The crop is in fractions: left and size of the width, top of the height. For a 1280 × 960 image,
// left 0.125 and size 0.75 give a side of 960 at x 160, which is then scaled to 512.
std::vector<std::uint8_t> AvatarEncoder::encode(
    const std::vector<std::uint8_t> &normalized, const AvatarCrop &crop)
{
    const auto image = decodeOriented(normalized);
    const int w = image.width();
    const int h = image.height();
    // The side is settled first because the ranges of x and y depend on it; holding it to the
    // shorter side keeps w - side and h - side from going negative.
    const int side = std::clamp(nearest(crop.size * w), 1, std::min(w, h));
    const int x = std::clamp(nearest(crop.left * w), 0, w - side);
    const int y = std::clamp(nearest(crop.top * h), 0, h - side);
    auto square = image.copy(x, y, side, side);
    // Only shrinks: a smaller square keeps its size.
    if (side > kAvatarSide)
        square = square.scaled(
            kAvatarSide, kAvatarSide, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    square = flatten(square);
    // The first quality whose output fits in kMaxAvatarBytes wins, so the quality falls only when
    // the size demands it.
    for (const int quality : {85, 70, 55}) {
        const auto out = jpeg(square, quality);
        if (static_cast<std::size_t>(out.size()) <= kMaxAvatarBytes)
            return {out.begin(), out.end()};
    }
    throw AvatarFailure("Не удалось уменьшить фото.");
}

} // namespace photos
