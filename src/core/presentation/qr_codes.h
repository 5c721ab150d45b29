#pragma once

// QR codes shown and read by the screens: drawing a text as a QR matrix and reading the first
// QR code in a camera frame or picture.

#include <QImage>
#include <QString>
#include <QStringList>
#include <optional>

namespace presentation {

// The modules of a QR code of `text`, one string of '1' (dark) and '0' per row, without the quiet
// zone; empty when the text cannot be encoded.
QStringList qrModules(const QString &text);
// The code drawn black on white with a four-module quiet zone, each module `scale` pixels.
QImage qrImage(const QString &text, int scale);
// The text of the first QR code found in the picture that has one; other barcodes are ignored.
std::optional<QString> readQrCode(const QImage &picture);

} // namespace presentation
