#pragma once

// QR codes shown and read by the screens: drawing a text as a QR matrix and reading the first
// QR code in a camera frame or picture.

#include "qr_reader_wire.h"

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
// What reading a picture for a QR code came to.
struct QrReading
{
    enum class Outcome {
        found,
        none,
        // The reader was stopped at the time limit.
        tooSlow,
        // The reader could not be started or broke down.
        failed,
        // Encoded bytes that are no picture the reader can decode.
        unreadable,
        // An encoded picture with more pixels than are decoded.
        tooLarge,
    };
    Outcome outcome = Outcome::none;
    QString text;
};

// A picture of a single code reads in milliseconds; one made of many finder-like shapes costs
// the reader time that grows with their count cubed, whatever its size.
inline constexpr int kQrReadLimitMs = 3000;

// The text of the first QR code in the picture that has one; other barcodes are ignored. The
// reader runs in a process of its own (QrReader) stopped after `limitMs`. Blocks: call it off
// the interface's thread for any picture from outside.
QrReading readQrCodeWithin(const QImage &picture, int limitMs = kQrReadLimitMs);
// The same, text only.
std::optional<QString> readQrCode(const QImage &picture);

} // namespace presentation
