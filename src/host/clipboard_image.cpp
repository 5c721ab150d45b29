/*
 * Picks one image format from the clipboard and returns its bytes still encoded. PNG wins over the
 * rest and is held only to the byte limit; another format must also show acceptable dimensions in
 * its header. Having no image is a success without data, while an oversized or unreadable one is
 * an error.
 */
#include "host/clipboard_image.h"

#include <QBuffer>
#include <QImageReader>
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
    // Dividing the limit avoids a product that could overflow int. With height 7000 the quotient
    // is 8571, so width 8571 passes and 8572 fails. The checks for at least 1 come first and also
    // rule out a division by zero.
    return size.width() >= 1 && size.height() >= 1
        && size.width() <= kClipboardPixelLimit / size.height();
}

// The clipboard's non-PNG image kind the toolkit can read, in the order the owner offers them.
QString readableFormat(const QMimeData &clipboard)
{
    const auto supported = QImageReader::supportedMimeTypes();
    for (const QString &format : clipboard.formats()) {
        if (format.startsWith(QLatin1String("image/")) && supported.contains(format.toLatin1()))
            return format;
    }
    return {};
}

// Only the header is read: decoding a small file can take minutes, and this is the window's
// thread.
bool headerWithinLimits(const QByteArray &data, const QByteArray &mimeType)
{
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, QImageReader::imageFormat(mimeType));
    if (reader.format().isEmpty())
        reader.setDecideFormatFromContent(true);
    // If the reader cannot tell the size, it returns an invalid QSize, which the limit check
    // refuses.
    return withinPixelLimit(reader.size());
}

} // namespace

core::ChannelReply readClipboardImage(const QMimeData *clipboard)
{
    if (!clipboard)
        return core::ChannelReply::success();
    const QString png = QStringLiteral("image/png");
    const bool hasPng = clipboard->hasFormat(png);
    const QString format = hasPng ? png : readableFormat(*clipboard);
    if (format.isEmpty())
        return core::ChannelReply::success();
    const QByteArray data = clipboard->data(format);
    if (data.size() > kClipboardByteLimit)
        return core::ChannelReply::error(
            QStringLiteral("clipboard_size"), QStringLiteral("Image is too large"));
    if (data.isEmpty())
        return core::ChannelReply::success();
    if (!hasPng && !headerWithinLimits(data, format.toLatin1()))
        return unreadable();
    return core::ChannelReply::success(data);
}

} // namespace host
