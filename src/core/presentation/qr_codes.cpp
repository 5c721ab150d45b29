/*
 * Draws a text as a QR code with libqrencode and reads one back through QrReader. qrImage()
 * enlarges the rows that qrModules() yields, and readQrCode() reduces the result of
 * readQrCodeWithin() to its text.
 */
#include "qr_codes.h"

#include "qr_reader.h"

#include <algorithm>
#include <memory>
#include <qrencode.h>

namespace presentation {

QStringList qrModules(const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    // Version 0 lets the library choose the symbol size that fits the bytes.
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(static_cast<int>(bytes.size()),
            reinterpret_cast<const unsigned char *>(bytes.constData()), 0, QR_ECLEVEL_M),
        &QRcode_free);
    if (!code)
        return {};
    QStringList rows;
    for (int y = 0; y < code->width; ++y) {
        QString row(code->width, QLatin1Char('0'));
        for (int x = 0; x < code->width; ++x) {
            // Only the lowest bit tells dark from light; the others describe the module's role.
            if (code->data[y * code->width + x] & 1)
                row[x] = QLatin1Char('1');
        }
        rows.append(row);
    }
    return rows;
}

QImage qrImage(const QString &text, int scale)
{
    const QStringList rows = qrModules(text);
    if (rows.isEmpty() || scale < 1)
        return {};
    constexpr int kQuiet = 4;
    // The quiet zone counts on both sides: 21 rows at scale 10 give (21 + 8) * 10 = 290 pixels.
    const int side = (static_cast<int>(rows.size()) + 2 * kQuiet) * scale;
    QImage image(side, side, QImage::Format_Grayscale8);
    image.fill(255);
    for (int y = 0; y < rows.size(); ++y) {
        for (int x = 0; x < rows[y].size(); ++x) {
            if (rows[y][x] != QLatin1Char('1'))
                continue;
            for (int dy = 0; dy < scale; ++dy) {
                uchar *line = image.scanLine((y + kQuiet) * scale + dy);
                std::fill_n(line + (x + kQuiet) * scale, scale, uchar(0));
            }
        }
    }
    return image;
}

QrReading readQrCodeWithin(const QImage &picture, int limitMs)
{
    QrReader reader;
    return reader.read(picture, limitMs);
}

std::optional<QString> readQrCode(const QImage &picture)
{
    auto reading = readQrCodeWithin(picture);
    // Callers of this form cannot tell a picture without a code from a reader that failed or ran
    // late.
    if (reading.outcome != QrReading::Outcome::found)
        return std::nullopt;
    return std::move(reading.text);
}

} // namespace presentation
