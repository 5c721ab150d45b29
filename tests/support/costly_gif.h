#pragma once

// A small GIF that is slow to decode: its screen is one pixel, so its header shows nothing
// large, but its one frame claims 65,535 by 65,535 pixels and its compressed data repeats the
// longest string the decoder's table can hold, thousands of pixels a code. Each 100 KB costs the
// toolkit's decoder about a second.

#include <QByteArray>

namespace testing_support {

inline QByteArray costlyGif(qsizetype dataBytes)
{
    QByteArray codes;
    quint32 pending = 0;
    int pendingBits = 0;
    const auto put = [&](int code, int width) {
        pending |= quint32(code) << pendingBits;
        pendingBits += width;
        for (; pendingBits >= 8; pendingBits -= 8, pending >>= 8)
            codes.append(char(pending & 0xff));
    };
    // Two-bit pixels: clear is 4, end is 5, the first new string 6.
    int width = 3;
    int next = 6;
    put(4, width);
    put(0, width);
    while (codes.size() < dataBytes) {
        // The string about to be made, one longer than the last; once the table is full, the
        // longest again.
        put(next < 4096 ? next : 4095, width);
        if (next < 4096 && ++next == (1 << width) && width < 12)
            ++width;
    }
    put(5, width);
    if (pendingBits > 0)
        codes.append(char(pending & 0xff));

    const auto put16 = [](QByteArray &to, int value) {
        to.append(char(value & 0xff));
        to.append(char((value >> 8) & 0xff));
    };
    QByteArray gif("GIF89a");
    put16(gif, 1);
    put16(gif, 1);
    gif.append(char(0x81)); // a global table of four colours
    gif.append(2, '\0');
    gif.append(12, '\0');
    gif.append(',');
    put16(gif, 0);
    put16(gif, 0);
    put16(gif, 65535);
    put16(gif, 65535);
    gif.append('\0');
    gif.append(char(2));
    for (qsizetype at = 0; at < codes.size(); at += 255) {
        const QByteArray block = codes.mid(at, 255);
        gif.append(char(block.size()));
        gif.append(block);
    }
    gif.append('\0');
    gif.append(';');
    return gif;
}

} // namespace testing_support

using testing_support::costlyGif;
