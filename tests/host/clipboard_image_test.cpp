/*
 * Checks what the app gets when it asks the host for a picture on the clipboard. Each test puts
 * raw bytes under a MIME type into the fixture's clipboard and calls readImage through the
 * channel. A success carries the clipboard's own bytes, not a re-encoded picture, or null when
 * there is no image; an error tells too many bytes from an unreadable or oversized picture. A slow
 * GIF shows that the answer does not wait for decoding.
 */
#include "bridge_fixture.h"
#include "costly_gif.h"
#include "host/clipboard_image.h"
#include "turn_watch.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QImage>
#include <QImageWriter>
#include <QtEndian>

using host_testing::BridgeFixture;
using Kind = core::ChannelReply::Kind;

namespace {

QByteArray encoded(const QImage &image, const char *format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter(&buffer, format).write(image);
    return bytes;
}

// A BMP header that claims `width` by `height` pixels at one bit each, with `pixels` bytes of
// image data after it: what a hostile clipboard owner can offer cheaply.
QByteArray bmpHeader(qint32 width, qint32 height, qsizetype pixels = 0)
{
    // 14 bytes of file header and 40 of info header make 54. The palette of two four-byte colours
    // brings that to 62, the offset at which the pixels begin.
    QByteArray bytes(54, '\0');
    auto put32
        = [&bytes](int offset, quint32 value) { qToLittleEndian(value, bytes.data() + offset); };
    bytes[0] = 'B';
    bytes[1] = 'M';
    // The size field agrees with the bytes really present, not with the claimed dimensions: with
    // no pixel data it says 62, whatever the width and height.
    put32(2, quint32(62 + pixels));
    put32(10, 62);
    put32(14, 40);
    put32(18, quint32(width));
    put32(22, quint32(height));
    bytes[26] = 1; // planes
    bytes[28] = 1; // bits per pixel
    put32(46, 2); // colours in the palette
    bytes.append(QByteArray("\0\0\0\0\xff\xff\xff\0", 8));
    bytes.append(QByteArray(pixels, '\0'));
    return bytes;
}

} // namespace

TEST(PhotoClipboardChannel, AnswersEachClipboardAsTheHostDoes)
{
    const QImage small = [] {
        QImage image(3, 2, QImage::Format_RGB32);
        image.fill(Qt::darkGreen);
        return image;
    }();
    // Not a real PNG, only the letter p repeated. It still passes, so PNG bytes are measured but
    // not parsed.
    const QByteArray pngLimit(host::kClipboardByteLimit, 'p');
    const QByteArray bmp = encoded(small, "bmp");
    const QByteArray jpeg = encoded(small, "jpeg");
    // 10,000 by 6,000 one-bit pixels, rows padded to four bytes: within both limits.
    const QByteArray atPixelLimit = bmpHeader(10'000, 6'000, qsizetype(1'252) * 6'000);
    // A row of 10,000 bits is 1,250 bytes, padded to 1,252; 6,000 rows make 7,512,000 bytes and
    // 60,000,000 pixels. One row more is past the pixel limit, and that header comes without pixel
    // data, so the claim alone must be refused. The BMP of repeated b is no picture either, yet
    // answers clipboard_size: the byte count is checked before the header.
    const struct
    {
        const char *why;
        QList<std::pair<QString, QByteArray>> formats;
        Kind kind;
        QString code = {};
        QByteArray answer = {}; // the bytes of a success; empty: null
    } cases[] = {
        {"empty clipboard", {}, Kind::Success},
        {"text only", {{"text/plain", "hello"}}, Kind::Success},
        {"PNG at the byte limit passes unchanged", {{"image/png", pngLimit}}, Kind::Success, {},
            pngLimit},
        {"PNG one byte past the limit", {{"image/png", pngLimit + 'p'}}, Kind::Error,
            "clipboard_size"},
        {"BMP passes unchanged", {{"image/bmp", bmp}}, Kind::Success, {}, bmp},
        {"JPEG passes unchanged", {{"image/jpeg", jpeg}}, Kind::Success, {}, jpeg},
        {"PNG before any other kind", {{"image/bmp", bmp}, {"image/png", encoded(small, "png")}},
            Kind::Success, {}, encoded(small, "png")},
        {"BMP at the pixel limit passes unchanged", {{"image/bmp", atPixelLimit}}, Kind::Success,
            {}, atPixelLimit},
        {"BMP past the byte limit", {{"image/bmp", QByteArray(host::kClipboardByteLimit + 1, 'b')}},
            Kind::Error, "clipboard_size"},
        {"garbage under an image type", {{"image/bmp", QByteArray(1000, 'x')}}, Kind::Error,
            "clipboard_image"},
        {"BMP header past the pixel limit", {{"image/bmp", bmpHeader(10'000, 6'001)}}, Kind::Error,
            "clipboard_image"},
        {"BMP header with a huge width", {{"image/bmp", bmpHeader(0x7fffffff, 1)}}, Kind::Error,
            "clipboard_image"},
        {"BMP header with no width", {{"image/bmp", bmpHeader(0, 10)}}, Kind::Error,
            "clipboard_image"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // A new fixture for each case, so no format is left on the clipboard from the one before.
        BridgeFixture f;
        for (const auto &[format, data] : c.formats)
            f.clipboard->setData(format, data);
        // readImage takes no argument; the text passed here must make no difference.
        const auto answer = f.call("zemaro/photo_clipboard", "readImage", QStringLiteral("x"));
        ASSERT_EQ(answer.kind, c.kind);
        EXPECT_EQ(answer.code, c.code);
        if (c.kind == Kind::Error)
            EXPECT_EQ(answer.message,
                c.code == "clipboard_size" ? "Image is too large" : "Cannot read image");
        else if (c.answer.isEmpty())
            EXPECT_TRUE(answer.value.isNull());
        else
            EXPECT_EQ(answer.value.toByteArray(), c.answer);
    }
}

// The picture is decoded where a time limit applies, never here: a small file that takes many
// seconds to decode is passed on at once, and the window's thread never stalls.
TEST(PhotoClipboardChannel, PassesAPictureSlowToDecodeOnWhileTheWindowTurns)
{
    // The bytes are built before the clock starts, so only the call is timed.
    const QByteArray slowToDecode = costlyGif(1'000'000);
    BridgeFixture f;
    f.clipboard->setData(QStringLiteral("image/gif"), slowToDecode);
    QElapsedTimer clock;
    clock.start();
    TurnWatch watch;
    const auto answer = f.call("zemaro/photo_clipboard", "readImage");
    ASSERT_EQ(answer.kind, Kind::Success);
    // Equal bytes show that the file was passed on as it was, animation and all.
    EXPECT_EQ(answer.value.toByteArray(), slowToDecode);
    EXPECT_LT(clock.elapsed(), 300 * testSlowdown());
    // The clock limits the whole call, the watch the longest pause between turns of the event
    // loop. Both limits grow with testSlowdown().
    EXPECT_LT(watch.longestGap(), 300 * testSlowdown());
}

TEST(PhotoClipboardChannel, AnswersOnlyReadImage)
{
    BridgeFixture f;
    // NotImplemented means that the channel is served but does not know the method; an unserved
    // channel would give NoHandler.
    EXPECT_EQ(f.call("zemaro/photo_clipboard", "writeImage").kind, Kind::NotImplemented);
}
