#pragma once

// Small pictures whose headers ask a decoder for hundreds of megabytes.

#include <QByteArray>

namespace testing_support {

namespace detail {

inline void put16(QByteArray &to, int value, bool bigEndian)
{
    const char bytes[] = {char(value & 0xff), char((value >> 8) & 0xff)};
    to.append(bigEndian ? bytes[1] : bytes[0]);
    to.append(bigEndian ? bytes[0] : bytes[1]);
}

inline void put32(QByteArray &to, quint32 value, bool bigEndian)
{
    for (int i = 0; i < 4; ++i)
        to.append(char((value >> (8 * (bigEndian ? 3 - i : i))) & 0xff));
}

} // namespace detail

// A progressive JPEG of four full-size components whose one scan carries next to nothing: its
// decoder keeps every coefficient of the whole picture, eight bytes a pixel.
inline QByteArray progressiveCmykJpeg(int side)
{
    QByteArray jpeg("\xff\xd8", 2);
    jpeg.append("\xff\xdb", 2);
    detail::put16(jpeg, 67, true);
    jpeg.append('\0');
    jpeg.append(64, '\1');
    jpeg.append("\xff\xc2", 2);
    detail::put16(jpeg, 8 + 3 * 4, true);
    jpeg.append(char(8));
    detail::put16(jpeg, side, true);
    detail::put16(jpeg, side, true);
    jpeg.append(char(4));
    for (int c = 1; c <= 4; ++c) {
        jpeg.append(char(c));
        jpeg.append(char(0x11));
        jpeg.append('\0');
    }
    // One code of one bit for the only difference, 0.
    jpeg.append("\xff\xc4", 2);
    detail::put16(jpeg, 20, true);
    jpeg.append('\0');
    jpeg.append('\1');
    jpeg.append(16, '\0');
    jpeg.append("\xff\xda", 2);
    detail::put16(jpeg, 6 + 2 * 4, true);
    jpeg.append(char(4));
    for (int c = 1; c <= 4; ++c) {
        jpeg.append(char(c));
        jpeg.append('\0');
    }
    jpeg.append(3, '\0');
    jpeg.append(64, '\0');
    jpeg.append("\xff\xd9", 2);
    return jpeg;
}

// A grey PNG of 16 bits a pixel, all black: tens of kilobytes that the toolkit scales by way of
// eight bytes a pixel.
inline QByteArray deepGreyPng(int side)
{
    const auto chunk = [](QByteArray &to, const char *type, const QByteArray &data) {
        detail::put32(to, quint32(data.size()), true);
        const QByteArray typed = QByteArray(type) + data;
        to.append(typed);
        quint32 crc = 0xffffffffu;
        for (const char byte : typed) {
            crc ^= quint8(byte);
            for (int bit = 0; bit < 8; ++bit)
                crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
        }
        detail::put32(to, ~crc, true);
    };
    QByteArray header;
    detail::put32(header, quint32(side), true);
    detail::put32(header, quint32(side), true);
    header.append(char(16));
    header.append(4, '\0');
    // The toolkit's compressed form carries its length first; a PNG's does not.
    const QByteArray rows(qsizetype(side) * (1 + 2 * side), '\0');
    const QByteArray data = qCompress(rows, 9).mid(4);
    QByteArray png("\x89PNG\r\n\x1a\n", 8);
    chunk(png, "IHDR", header);
    chunk(png, "IDAT", data);
    chunk(png, "IEND", {});
    return png;
}

// The 70 bytes that begin a BMP of 32-bit pixels, and none of the pixels.
inline QByteArray bmpHeader(int side)
{
    QByteArray bmp("BM");
    detail::put32(bmp, 70, false);
    detail::put32(bmp, 0, false);
    detail::put32(bmp, 70, false);
    detail::put32(bmp, 40, false);
    detail::put32(bmp, quint32(side), false);
    detail::put32(bmp, quint32(side), false);
    detail::put16(bmp, 1, false);
    detail::put16(bmp, 32, false);
    detail::put32(bmp, 3, false);
    for (int i = 0; i < 5; ++i)
        detail::put32(bmp, 0, false);
    for (const quint32 mask : {0xff0000u, 0xff00u, 0xffu, 0u})
        detail::put32(bmp, mask, false);
    return bmp;
}

} // namespace testing_support

using testing_support::bmpHeader;
using testing_support::deepGreyPng;
using testing_support::progressiveCmykJpeg;
