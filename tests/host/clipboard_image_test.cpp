#include "bridge_fixture.h"
#include "host/clipboard_image.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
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
    QByteArray bytes(54, '\0');
    auto put32
        = [&bytes](int offset, quint32 value) { qToLittleEndian(value, bytes.data() + offset); };
    bytes[0] = 'B';
    bytes[1] = 'M';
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
    const QByteArray pngLimit(host::kClipboardByteLimit, 'p');
    const struct
    {
        const char *why;
        QList<std::pair<QString, QByteArray>> formats;
        Kind kind;
        QString code = {};
        bool png = false; // a success value that decodes as PNG of the small image
    } cases[] = {
        {"empty clipboard", {}, Kind::Success},
        {"text only", {{"text/plain", "hello"}}, Kind::Success},
        {"PNG at the byte limit passes unchanged", {{"image/png", pngLimit}}, Kind::Success},
        {"PNG one byte past the limit", {{"image/png", pngLimit + 'p'}}, Kind::Error,
            "clipboard_size"},
        {"BMP converted to PNG", {{"image/bmp", encoded(small, "bmp")}}, Kind::Success, {}, true},
        {"JPEG converted to PNG", {{"image/jpeg", encoded(small, "jpeg")}}, Kind::Success, {},
            true},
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
        BridgeFixture f;
        for (const auto &[format, data] : c.formats)
            f.clipboard->setData(format, data);
        const auto answer = f.call("zemaro/photo_clipboard", "readImage", QStringLiteral("x"));
        ASSERT_EQ(answer.kind, c.kind);
        EXPECT_EQ(answer.code, c.code);
        if (c.kind == Kind::Error)
            EXPECT_EQ(answer.message,
                c.code == "clipboard_size" ? "Image is too large" : "Cannot read image");
        else if (c.png)
            EXPECT_EQ(QImage::fromData(answer.value.toByteArray(), "png").size(), small.size());
        else if (c.formats.isEmpty() || c.formats.front().first == "text/plain")
            EXPECT_TRUE(answer.value.isNull());
        else
            EXPECT_EQ(answer.value.toByteArray(), c.formats.front().second);
    }
}

TEST(PhotoClipboardChannel, ConvertsAnImageOfExactlyThePixelLimit)
{
    // 10,000 by 6,000 one-bit pixels: 7.5 MB to decode, within both limits.
    const QByteArray bmp = bmpHeader(10'000, 6'000, qsizetype(1'252) * 6'000); // rows padded to 4
    QMimeData clipboard;
    clipboard.setData("image/bmp", bmp);
    const auto reply = host::readClipboardImage(&clipboard);
    ASSERT_EQ(reply.kind, Kind::Success) << reply.code.toStdString();
    QByteArray png = reply.value.toByteArray();
    QBuffer buffer(&png);
    buffer.open(QIODevice::ReadOnly);
    EXPECT_EQ(QImageReader(&buffer, "png").size(), QSize(10'000, 6'000));
}

TEST(PhotoClipboardChannel, AnswersOnlyReadImage)
{
    BridgeFixture f;
    EXPECT_EQ(f.call("zemaro/photo_clipboard", "writeImage").kind, Kind::NotImplemented);
}
