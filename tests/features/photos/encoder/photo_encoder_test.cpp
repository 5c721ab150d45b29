/*
 * Checks that picked image bytes become an upright, opaque JPEG within the size limits, or a
 * refusal with an exact message. Helpers build the sources in memory, including files whose
 * headers claim a false size. Accepted pictures mostly go through bothPaths, which runs the direct
 * encoder and the asynchronous entry point, and the results then go to expectValidOutput. Tests of
 * slow sources hold a TurnWatch around the asynchronous call to see that this thread keeps
 * turning.
 */
#include "costly_gif.h"
#include "features/photos/crypto/photo_crypto.h"
#include "features/photos/domain/photo_failure.h"
#include "features/photos/encoder/photo_encoder.h"
#include "hostile_pictures.h"
#include "settle.h"
#include "turn_watch.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QImage>
#include <QImageReader>
#include <QRandomGenerator>
#include <gtest/gtest.h>

namespace photos::test {
namespace {

const char kUnsupported[]
    = "Не удалось открыть изображение: неподдерживаемый формат или слишком большое разрешение.";
// An empty source is refused with this same text, not only one that is too big.
const char kTooLarge[] = "Выберите фотографию размером до 30 МБ.";

std::vector<std::uint8_t> saved(const QImage &image, const char *format, int quality = -1)
{
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format, quality);
    return {out.begin(), out.end()};
}

QImage gradient(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, qRgb(x * 255 / width, y * 255 / height, 128));
    return image;
}

// The generator has no fixed seed here, so the pixels, and with them the encoded size, differ
// between runs; the test that uses this accepts a range of results. The mask sets the unused alpha
// byte to 0xFF, as the RGB32 format expects.
QImage noise(int side)
{
    QImage image(side, side, QImage::Format_RGB32);
    auto *random = QRandomGenerator::global();
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
            image.setPixel(x, y, random->generate() | 0xFF000000u);
    return image;
}

// An APP1 segment with an orientation tag, put right after the start-of-image marker.
std::vector<std::uint8_t> withOrientation(std::vector<std::uint8_t> jpeg, int orientation)
{
    const std::uint8_t tiff[] = {'I', 'I', 42, 0, 8, 0, 0, 0, // header, first directory at 8
        1, 0, // one entry
        0x12, 0x01, 3, 0, 1, 0, 0, 0, static_cast<std::uint8_t>(orientation), 0, 0, 0, // SHORT
        0, 0, 0, 0}; // no next directory
    std::vector<std::uint8_t> segment {0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
    segment.insert(segment.end(), std::begin(tiff), std::end(tiff));
    // The length field counts itself but not the two marker bytes: 10 bytes of prefix and 26 of
    // TIFF data make 36, so 34 is stored. It is big-endian, although the TIFF data inside is
    // little-endian.
    const auto length = segment.size() - 2;
    segment[2] = static_cast<std::uint8_t>(length >> 8);
    segment[3] = static_cast<std::uint8_t>(length & 0xFF);
    jpeg.insert(jpeg.begin() + 2, segment.begin(), segment.end());
    return jpeg;
}

// The frame header's height and width, rewritten: the file claims a size it does not hold.
std::vector<std::uint8_t> claimingSize(std::vector<std::uint8_t> jpeg, int width, int height)
{
    // Looks byte by byte for the first baseline (C0) or progressive (C2) frame marker. After the
    // marker come two length bytes and one precision byte, so height sits at offset 5 and width at
    // 7, height first. The loop bound keeps the write at i + 8 inside the file. Both sizes must
    // fit 16 bits, as 60000 does.
    for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) {
            jpeg[i + 5] = static_cast<std::uint8_t>(height >> 8);
            jpeg[i + 6] = static_cast<std::uint8_t>(height & 0xFF);
            jpeg[i + 7] = static_cast<std::uint8_t>(width >> 8);
            jpeg[i + 8] = static_cast<std::uint8_t>(width & 0xFF);
            return jpeg;
        }
    }
    ADD_FAILURE() << "no frame header";
    return jpeg;
}

std::uint32_t crc32(const std::uint8_t *data, std::size_t size)
{
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        // Subtracting the low bit from zero gives a mask of all ones or all zeros, so the
        // polynomial is applied only when the bit shifted out was 1.
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// A PNG whose header declares a size far past its data, as a decompression bomb's does.
std::vector<std::uint8_t> pngClaimingSize(int width, int height)
{
    auto png = saved(gradient(8, 8), "PNG");
    // Signature (8), length (4), "IHDR" (4), then width and height, then the CRC after 13 bytes.
    auto put = [&](std::size_t at, std::uint32_t v) {
        png[at] = v >> 24;
        png[at + 1] = (v >> 16) & 0xFF;
        png[at + 2] = (v >> 8) & 0xFF;
        png[at + 3] = v & 0xFF;
    };
    put(16, static_cast<std::uint32_t>(width));
    put(20, static_cast<std::uint32_t>(height));
    // Must follow the two size writes, because the checksum covers them: 17 bytes from offset 12,
    // the 4 of the chunk type and 13 of data. With a stale checksum the file could be refused as
    // corrupt, and the claimed size would never be put to the test.
    put(29, crc32(png.data() + 12, 17));
    return png;
}

QImage decoded(const EncodedPhoto &photo)
{
    return QImage::fromData(
        QByteArray(reinterpret_cast<const char *>(photo.bytes.data()), photo.bytes.size()), "JPEG");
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

// Both paths: the codec path in this thread and the entry point through its worker.
std::vector<EncodedPhoto> bothPaths(const std::vector<std::uint8_t> &source)
{
    std::vector<EncodedPhoto> out;
    out.push_back(PhotoEncoder::encode(source));
    auto prepared = settle(PhotoEncoder::prepare(source));
    // Rethrowing makes a failure of the asynchronous path reach the caller just as one thrown by
    // encode does. The direct result is first in the returned vector.
    if (prepared.error)
        std::rethrow_exception(prepared.error);
    EXPECT_TRUE(prepared.succeeded());
    if (prepared.value)
        out.push_back(std::move(*prepared.value));
    return out;
}

// Building the descriptor already checks the dimensions and byte length; checkJpeg then compares
// the bytes with it. The identifier and key are fixed because they only need to be well formed. A
// failed assertion leaves this helper alone, and the calling test goes on.
void expectValidOutput(const EncodedPhoto &photo)
{
    ASSERT_LE(photo.bytes.size(), 512000u);
    const PhotoDescriptor descriptor("6c1d2e3f-4a5b-4c6d-8e7f-0a1b2c3d4e5f",
        "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", photo.width, photo.height,
        static_cast<std::int64_t>(photo.bytes.size()));
    EXPECT_NO_THROW(checkJpeg(descriptor, photo.bytes));
}

TEST(PhotoEncoder, AppliesEveryOrientation)
{
    // Stored 80x40 with the top-left quadrant red; where that quadrant lands after turning.
    QImage stored(80, 40, QImage::Format_RGB32);
    stored.fill(qRgb(0, 0, 255));
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 40; ++x)
            stored.setPixel(x, y, qRgb(255, 0, 0));
    const auto plain = saved(stored, "JPEG");
    // These values double as indexes into the corners array below, so both must keep the same
    // clockwise order.
    enum Corner { TopLeft, TopRight, BottomRight, BottomLeft };
    const struct
    {
        int orientation;
        Corner red;
        bool turned;
    } cases[] = {{1, TopLeft, false}, {2, TopRight, false}, {3, BottomRight, false},
        {4, BottomLeft, false}, {5, TopLeft, true}, {6, TopRight, true}, {7, BottomRight, true},
        {8, BottomLeft, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.orientation);
        for (const auto &photo : bothPaths(withOrientation(plain, c.orientation))) {
            expectValidOutput(photo);
            EXPECT_EQ(photo.width, c.turned ? 40 : 80);
            EXPECT_EQ(photo.height, c.turned ? 80 : 40);
            const auto image = decoded(photo);
            // Samples lie two pixels in from each edge: for a width of 80 this is x = 77, the
            // mirror of x = 2. They stay far from the border between red and blue, where JPEG loss
            // blurs the colours, so a threshold of 128 is enough.
            const int w = image.width() - 3;
            const int h = image.height() - 3;
            const QPoint corners[] = {{2, 2}, {w, 2}, {w, h}, {2, h}};
            for (int corner = 0; corner < 4; ++corner) {
                const auto pixel = image.pixel(corners[corner]);
                EXPECT_EQ(qRed(pixel) > 128, corner == c.red) << "corner " << corner;
            }
            // The output carries no orientation of its own.
            QBuffer buffer;
            buffer.setData(reinterpret_cast<const char *>(photo.bytes.data()),
                static_cast<qsizetype>(photo.bytes.size()));
            QImageReader reader(&buffer);
            // The pixels are already turned, so a tag left in the output would make a viewer turn
            // them a second time.
            EXPECT_EQ(reader.transformation(), QImageIOHandler::TransformationNone);
        }
    }
}

TEST(PhotoEncoder, TransparencyBecomesWhite)
{
    QImage image(50, 50, QImage::Format_ARGB32);
    // Qt's transparent colour has zero in its colour channels too, so merely dropping the alpha
    // would give black, not white.
    image.fill(Qt::transparent);
    for (int y = 20; y < 30; ++y)
        for (int x = 20; x < 30; ++x)
            image.setPixel(x, y, qRgba(0, 0, 0, 255));
    for (const auto &photo : bothPaths(saved(image, "PNG"))) {
        expectValidOutput(photo);
        const auto out = decoded(photo);
        EXPECT_GT(qGray(out.pixel(2, 2)), 245);
        EXPECT_GT(qGray(out.pixel(47, 47)), 245);
        EXPECT_LT(qGray(out.pixel(25, 25)), 10);
    }
}

TEST(PhotoEncoder, FitsTheLongerSide)
{
    // The longer side is brought down to 1280 and the other follows in proportion: 3000 * 1280 /
    // 4000 = 960. Smaller pictures are not enlarged. For 5000x2 the short side comes to 0.512 and
    // must end as 1, since a height of 0 is not a valid photo.
    const struct
    {
        int width, height, expectedWidth, expectedHeight;
    } cases[] = {{1280, 1280, 1280, 1280}, {1281, 1281, 1280, 1280}, {4000, 3000, 1280, 960},
        {3000, 4000, 960, 1280}, {1, 1, 1, 1}, {5000, 2, 1280, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        std::vector<EncodedPhoto> photos;
        // Catching here turns a refusal into a failure of this size alone, so the remaining sizes
        // still run.
        try {
            photos = bothPaths(saved(gradient(c.width, c.height), "PNG"));
        } catch (const PhotoFailure &failure) {
            ADD_FAILURE() << failure.message();
        }
        for (const auto &photo : photos) {
            expectValidOutput(photo);
            EXPECT_EQ(photo.width, c.expectedWidth);
            EXPECT_EQ(photo.height, c.expectedHeight);
        }
    }
}

// A 24-megapixel PNG takes the toolkit's decoder over half a second even at the fitted size; the
// interface's thread keeps turning all the while.
TEST(PhotoEncoder, DecodesThePickedImageOffTheInterfacesThread)
{
    QImage large(6000, 4000, QImage::Format_RGB32);
    for (int y = 0; y < large.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(large.scanLine(y));
        for (int x = 0; x < large.width(); ++x)
            line[x] = qRgb((x * 7) & 255, (y * 3) & 255, (x ^ y) & 255);
    }
    auto source = saved(large, "PNG", 50);
    // Frees about 96 MB of pixels (6000 * 4000 * 4 bytes) before the decoding starts.
    large = QImage();
    // Over the source limit the picture would be refused for its size, and nothing would be learnt
    // about decoding.
    ASSERT_LE(source.size(), PhotoEncoder::kMaxSourceBytes);
    TurnWatch watch;
    const auto prepared = settle(PhotoEncoder::prepare(std::move(source)));
    ASSERT_TRUE(prepared.succeeded());
    EXPECT_EQ(prepared.value->width, 1280);
    EXPECT_EQ(prepared.value->height, 853);
    EXPECT_LT(watch.longestGap(), 250);
}

TEST(PhotoEncoder, ShrinksWhatTheLadderCannotFit)
{
    // Noise does not compress: the ladder ends over the limit and the shrink steps take over.
    for (const auto &photo : bothPaths(saved(noise(1280), "PNG"))) {
        expectValidOutput(photo);
        // Each side is 0.85 of the one before, rounded: 1280 gives 1088, then 924.8 becomes 925,
        // then 786.25 becomes 786. The full 1280 is left out on purpose, so a result that was not
        // shrunk fails.
        const int steps[] = {1088, 925, 786, 668, 568, 483, 411, 349, 297};
        EXPECT_NE(std::find(std::begin(steps), std::end(steps), photo.width), std::end(steps))
            << photo.width;
        EXPECT_EQ(photo.width, photo.height);
    }
    // A smooth picture stays whole and well under the preferred size.
    const auto smooth = PhotoEncoder::encode(saved(gradient(1280, 1280), "PNG"));
    EXPECT_EQ(smooth.width, 1280);
    EXPECT_LE(smooth.bytes.size(), 307200u);
}

TEST(PhotoEncoder, RefusesHostileAndBrokenSources)
{
    const auto jpeg = saved(gradient(64, 48), "JPEG");
    // This is 30 * 1024 * 1024 + 1 zero bytes. They are no image either, so getting the size
    // message shows that the length is checked before the format.
    std::vector<std::uint8_t> oversized(31457281, 0);
    const struct
    {
        const char *why;
        std::vector<std::uint8_t> source;
        const char *expected;
    } cases[] = {
        {"empty", {}, kTooLarge},
        {"one byte past 30 MiB", oversized, kTooLarge},
        {"JPEG header of 10000x6001", claimingSize(jpeg, 10000, 6001), kUnsupported},
        {"JPEG header of 60000x60000", claimingSize(jpeg, 60000, 60000), kUnsupported},
        {"JPEG header of 0 width", claimingSize(jpeg, 0, 48), kUnsupported},
        {"PNG header of 20000x20000", pngClaimingSize(20000, 20000), kUnsupported},
        {"PNG header of 2^31-1 square", pngClaimingSize(0x7FFFFFFF, 0x7FFFFFFF), kUnsupported},
        {"truncated to the first 20 bytes", std::vector(jpeg.begin(), jpeg.begin() + 20),
            kUnsupported},
        {"not an image", std::vector<std::uint8_t>(1000, 'x'), kUnsupported},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(failureOf([&] { PhotoEncoder::encode(c.source); }), c.expected) << c.why;
        const auto prepared = settle(PhotoEncoder::prepare(c.source));
        const auto failure = prepared.failure<PhotoFailure>();
        // The failure is dereferenced next, so a missing one has to end the test here.
        ASSERT_TRUE(failure) << c.why;
        EXPECT_EQ(failure->message(), c.expected) << c.why;
    }
    // Cut in the middle of the scan: decoded as far as it goes or refused, never a crash, and
    // whatever comes out is a valid photo.
    const std::vector<std::uint8_t> cut(jpeg.begin(), jpeg.begin() + jpeg.size() / 2);
    try {
        expectValidOutput(PhotoEncoder::encode(cut));
    } catch (const PhotoFailure &) { }
    // A source of exactly 30 MiB is decoded: here a real picture padded at its end.
    auto padded = saved(gradient(64, 48), "PNG");
    // One byte shorter than the refused vector above; together they fix the limit as inclusive.
    padded.resize(31457280, 0);
    EXPECT_EQ(PhotoEncoder::encode(padded).width, 64);
}

// The picked picture is decoded by the reader process under its limits: one slow to decode is
// stopped at the time limit and one whose decoding would take hundreds of megabytes is refused
// from its header, while the window's thread turns.
TEST(PhotoEncoder, ADecodingTooCostlyIsStoppedOrRefused)
{
    const auto bytes = [](const QByteArray &data) {
        return std::vector<std::uint8_t>(data.begin(), data.end());
    };
    const struct
    {
        const char *why;
        std::vector<std::uint8_t> source;
        std::string expected;
    } cases[] = {
        {"a GIF slow to decode", bytes(costlyGif(1'000'000)), PhotoEncoder::kTooComplex},
        {"a progressive CMYK JPEG header of 6324x6324", bytes(progressiveCmykJpeg(6324)),
            kUnsupported},
        {"a 16-bit grey PNG of 6324x6324", bytes(deepGreyPng(6324)), kUnsupported},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        QElapsedTimer clock;
        clock.start();
        TurnWatch watch;
        // Only the asynchronous path is used, because the limits belong to the reader process and
        // encode would decode in this thread.
        const auto prepared = settle(PhotoEncoder::prepare(c.source));
        const auto failure = prepared.failure<PhotoFailure>();
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->message(), c.expected);
        // The decode limit itself is not scaled; only the 2000 ms allowance on top of it grows
        // with the slowdown factor.
        EXPECT_LT(clock.elapsed(), PhotoEncoder::kDecodeLimitMs + 2000 * testSlowdown());
        EXPECT_LT(watch.longestGap(), testSlowdown() > 1 ? 4000 : 250);
    }
}

TEST(PhotoEncoder, PixelsMustMatchTheirSize)
{
    // Pixels take four bytes each, so 2x2 needs 16 and 15 is one short. The 0x0 case below has a
    // matching byte count of zero, yet an empty picture must still be refused.
    EXPECT_EQ(failureOf([] { PhotoEncoder::encodePixels(std::vector<std::uint8_t>(15), 2, 2); }),
        "Не удалось открыть изображение.");
    EXPECT_EQ(
        failureOf([] { PhotoEncoder::encodePixels({}, 0, 0); }), "Не удалось открыть изображение.");
    const auto photo = PhotoEncoder::encodePixels(std::vector<std::uint8_t>(16, 0), 2, 2);
    expectValidOutput(photo);
    // Fully transparent black pixels become white.
    EXPECT_GT(qGray(decoded(photo).pixel(0, 0)), 245);
}

} // namespace
} // namespace photos::test
