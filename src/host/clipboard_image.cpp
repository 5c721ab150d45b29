#include "host/clipboard_image.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QMimeData>

namespace host {

namespace {

core::ChannelReply unreadable()
{
    return core::ChannelReply::error(
        QStringLiteral("clipboard_image"), QStringLiteral("Cannot read image"));
}

bool withinPixelLimit(QSize size)
{
    return size.width() >= 1 && size.height() >= 1
        && size.width() <= kClipboardPixelLimit / size.height();
}

// The clipboard's non-PNG image kind we can decode, in the order the owner offers them.
QString convertibleFormat(const QMimeData &clipboard)
{
    const auto supported = QImageReader::supportedMimeTypes();
    for (const QString &format : clipboard.formats()) {
        if (format.startsWith(QLatin1String("image/")) && supported.contains(format.toLatin1()))
            return format;
    }
    return {};
}

core::ChannelReply convert(const QByteArray &data, const QByteArray &mimeType)
{
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    // The pixel limit at four bytes a pixel is within this; the reader's default is below it.
    QImageReader::setAllocationLimit(256);
    QImageReader reader(&buffer, QImageReader::imageFormat(mimeType));
    if (reader.format().isEmpty())
        reader.setDecideFormatFromContent(true);
    // The header's size decides before a single pixel is decoded.
    if (!withinPixelLimit(reader.size()))
        return unreadable();
    QImage image;
    if (!reader.read(&image) || !withinPixelLimit(image.size()))
        return unreadable();
    QByteArray png;
    QBuffer out(&png);
    out.open(QIODevice::WriteOnly);
    QImageWriter writer(&out, "png");
    if (!writer.write(image) || png.isEmpty() || png.size() > kClipboardByteLimit)
        return unreadable();
    return core::ChannelReply::success(png);
}

} // namespace

core::ChannelReply readClipboardImage(const QMimeData *clipboard)
{
    if (!clipboard)
        return core::ChannelReply::success();
    const QString png = QStringLiteral("image/png");
    const bool hasPng = clipboard->hasFormat(png);
    const QString format = hasPng ? png : convertibleFormat(*clipboard);
    if (format.isEmpty())
        return core::ChannelReply::success();
    const QByteArray data = clipboard->data(format);
    if (data.size() > kClipboardByteLimit)
        return core::ChannelReply::error(
            QStringLiteral("clipboard_size"), QStringLiteral("Image is too large"));
    if (data.isEmpty())
        return core::ChannelReply::success();
    if (hasPng)
        return core::ChannelReply::success(data);
    return convert(data, format.toLatin1());
}

} // namespace host
