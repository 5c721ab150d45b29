/*
 * Checks the synchronous parts behind avatars: the placeholder's initials and colours, the memory
 * cache, the check of an avatar sent by the server, and the encoder. Pictures are made in memory,
 * saved to bytes and passed in, and the results are decoded again to look at their size or pixels.
 * Refusals arrive as AvatarFailure, and failureOf() turns them into text so that they can be
 * compared in tables. The encoder works in two steps, normalizeSync() first and then encode() on
 * its bytes.
 */
#include "features/photos/avatars/avatar.h"

#include <QBuffer>
#include <QImage>
#include <gtest/gtest.h>

namespace photos::test {
namespace {

std::vector<std::uint8_t> saved(const QImage &image, const char *format)
{
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return {out.begin(), out.end()};
}

QImage decoded(const std::vector<std::uint8_t> &bytes)
{
    // Bytes that cannot be decoded give a null image of size 0 x 0, so the size checks fail on
    // them.
    return QImage::fromData(QByteArray(reinterpret_cast<const char *>(bytes.data()), bytes.size()));
}

// Varying pixels make the encoder work on real detail, which a single flat colour would not. Each
// channel stays within 0..254, as x and y stay below the width and height.
QImage gradient(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, qRgb(x * 255 / width, y * 255 / height, 90));
    return image;
}

// Catches AvatarFailure alone; an exception of another type escapes and fails the test.
template <typename F> std::string failureOf(F &&f)
{
    try {
        f();
    } catch (const AvatarFailure &failure) {
        return failure.message();
    }
    return "succeeded";
}

TEST(AvatarPlaceholder, InitialsAndColours)
{
    // Two initials come from the first and the last word, so "blue.green_red" gives B and R and
    // skips green. A blank name falls back to the nickname, where dots and underscores separate
    // words, and "?" is used when no letter is left.
    const struct
    {
        std::optional<QString> displayName;
        QString nickname;
        QString expected;
    } cases[] = {
        {QString("  "), "blue.green_red", "BR"},
        {std::nullopt, "blue.green_red", "BR"},
        {QString("Тёмная ночь"), "x", "ТН"},
        {QString("Тёмная"), "x", "Т"},
        {std::nullopt, "", "?"},
        {std::nullopt, "..--__", "?"},
        {QString("anna  maria\tlee"), "x", "AL"},
        // One user-perceived character, even when it is several code points.
        {QString::fromUtf8("e\u0301mile zola"), "x", QString::fromUtf8("E\u0301Z")},
    };
    for (const auto &c : cases)
        EXPECT_EQ(AvatarPlaceholder::initials(c.displayName, c.nickname), c.expected)
            << c.nickname.toStdString();
    // The index does not depend on the case of the id, so both spellings of one UUID get the same
    // colours.
    EXPECT_EQ(AvatarPlaceholder::paletteIndex("3f2504e0-4f89-41d3-9a0c-0305e82c3301"), 1u);
    EXPECT_EQ(AvatarPlaceholder::paletteIndex("3F2504E0-4F89-41D3-9A0C-0305E82C3301"), 1u);
    // 0xE40C292C is 3826002220, which leaves 5 when divided by 7.
    EXPECT_EQ(AvatarPlaceholder::paletteIndex("a"), 0xE40C292Cu % 7);
    EXPECT_EQ(AvatarPlaceholder::paletteIndex("a"), 5u);
    EXPECT_EQ(AvatarPlaceholder::colors("a").top, 0xFF72D5FDu);
}

TEST(AvatarCache, DropsTheLeastRecentlyShown)
{
    AvatarCache cache;
    // Fills the cache to its limit of 300. Reading id0 then makes it the newest, so id1 is the
    // oldest when id300 arrives and is the one dropped.
    for (int i = 0; i < 300; ++i)
        cache.put("id" + std::to_string(i), {static_cast<std::uint8_t>(i)});
    EXPECT_TRUE(cache.get("id0"));
    cache.put("id300", {1});
    EXPECT_EQ(cache.size(), 300u);
    EXPECT_TRUE(cache.get("id0"));
    EXPECT_FALSE(cache.get("id1"));
    // Storing under a present id replaces the bytes.
    cache.put("id0", {9});
    EXPECT_EQ(cache.get("id0"), std::vector<std::uint8_t> {9});
}

TEST(AvatarFromServer, CanonicalBase64AndHeaderBoundedBeforeDecoding)
{
    const auto toText = [](const std::vector<std::uint8_t> &bytes) {
        return QByteArray(reinterpret_cast<const char *>(bytes.data()), bytes.size())
            .toBase64()
            .toStdString();
    };
    const auto good = saved(gradient(64, 64), "JPEG");
    EXPECT_EQ(checkedServerAvatar(toText(good)), good);
    // A JPEG whose frame header claims 20000 x 20000.
    auto huge = good;
    // FF C0 starts the baseline frame header: two bytes of length, one of precision, then height
    // and width as big-endian pairs at offsets 5 and 7. 0x4E20 is 20000. The search begins after
    // the two-byte start marker, and the loop's bound keeps the writes inside the data.
    for (std::size_t i = 2; i + 9 < huge.size(); ++i)
        if (huge[i] == 0xFF && huge[i + 1] == 0xC0) {
            huge[i + 5] = 0x4E, huge[i + 6] = 0x20, huge[i + 7] = 0x4E, huge[i + 8] = 0x20;
            break;
        }
    const std::string unverified = "Не удалось проверить ответ сервера.";
    // 262144 bytes take 87382 groups of four Base64 characters, which is 349528, so 349529 is one
    // character over. Each cause gives the same message, so a caller cannot tell them apart.
    const struct
    {
        const char *why;
        std::string text;
    } cases[] = {
        {"claims 20000 x 20000", toText(huge)},
        {"349529 characters", std::string(349529, 'A')},
        {"not an image", toText(std::vector<std::uint8_t>(300, 'x'))},
        {"empty", ""},
        {"white space inside", toText(good).insert(8, "\n")},
        {"URL alphabet", "-_-_"},
        {"missing padding", toText(good).substr(0, toText(good).size() - 1)},
    };
    for (const auto &c : cases)
        EXPECT_EQ(failureOf([&] { checkedServerAvatar(c.text); }), unverified) << c.why;
}

TEST(AvatarEncoder, NormalizesCutsAndFlattens)
{
    auto n = AvatarEncoder::normalizeSync(saved(gradient(4000, 3000), "PNG"));
    EXPECT_EQ(n.width, 1280);
    EXPECT_EQ(n.height, 960);
    n = AvatarEncoder::normalizeSync(saved(gradient(800, 600), "PNG"));
    EXPECT_EQ(n.width, 800);
    // JPEG has no transparency, so the picture must be flattened onto white. The grey value is
    // compared with a margin because the compression is lossy.
    QImage transparent(40, 40, QImage::Format_ARGB32);
    transparent.fill(Qt::transparent);
    const auto flat = AvatarEncoder::normalizeSync(saved(transparent, "PNG"));
    EXPECT_GT(qGray(decoded(flat.bytes).pixel(5, 5)), 245);

    // 1280 x 960 in a frame of 400, unmoved: left 0, top 0, size 0.75 -> the 960 square -> 512.
    const auto big = AvatarEncoder::normalizeSync(saved(gradient(1280, 960), "PNG"));
    auto avatar = decoded(AvatarEncoder::encode(big.bytes, {0, 0.75, 0}));
    EXPECT_EQ(avatar.size(), QSize(512, 512));
    // A square of 300 pixels keeps its size, since small crops are not enlarged, while one of 600
    // pixels is reduced to 512.
    EXPECT_EQ(decoded(AvatarEncoder::encode(big.bytes, {0.1, 300.0 / 1280, 0.1})).size(),
        QSize(300, 300));
    EXPECT_EQ(
        decoded(AvatarEncoder::encode(big.bytes, {0, 600.0 / 1280, 0})).size(), QSize(512, 512));
    // Out-of-range crops are held inside the picture.
    EXPECT_EQ(decoded(AvatarEncoder::encode(big.bytes, {5, 5, 5})).size(), QSize(512, 512));
    EXPECT_LE(AvatarEncoder::encode(big.bytes, {0, 0.75, 0}).size(), 262144u);
    EXPECT_EQ(failureOf([] { AvatarEncoder::normalizeSync(std::vector<std::uint8_t>(50, 'x')); }),
        "Не удалось открыть изображение.");
}

} // namespace
} // namespace photos::test
