#pragma once

// A progressive JPEG that decodes, slowly: one grey component of a given side (1024 to 1448, so
// that one end-of-band run covers every block), a DC scan, then as many AC scans as fit in the
// given size, each two bytes of data that end every block at once. Each scan is tiny but makes
// the decoder look at every coefficient of the picture again.

#include <QByteArray>

namespace testing_support {

inline QByteArray costlyJpeg(int side, qsizetype totalBytes)
{
    const auto put16 = [](QByteArray &to, int value) {
        to.append(char((value >> 8) & 0xff));
        to.append(char(value & 0xff));
    };
    QByteArray jpeg("\xFF\xD8", 2);
    // One quantisation table of ones.
    jpeg.append("\xFF\xDB", 2);
    put16(jpeg, 67);
    jpeg.append('\0');
    jpeg.append(64, char(1));
    // Progressive frame, eight bits, one component.
    jpeg.append("\xFF\xC2", 2);
    put16(jpeg, 11);
    jpeg.append(char(8));
    put16(jpeg, side);
    put16(jpeg, side);
    jpeg.append(char(1));
    jpeg.append(char(1));
    jpeg.append(char(0x11));
    jpeg.append('\0');
    // DC table 0: the one code "0" for a difference of nothing. AC table 0: the one code "0" for
    // an end-of-band run of 2^14 and more, fourteen bits following.
    jpeg.append("\xFF\xC4", 2);
    put16(jpeg, 2 + 17 + 1 + 17 + 1);
    jpeg.append(char(0x00));
    jpeg.append(char(1));
    jpeg.append(15, '\0');
    jpeg.append('\0');
    jpeg.append(char(0x10));
    jpeg.append(char(1));
    jpeg.append(15, '\0');
    jpeg.append(char(0xE0));
    const auto scanHeader = [&](int first, int last, int approximation) {
        jpeg.append("\xFF\xDA", 2);
        put16(jpeg, 8);
        jpeg.append(char(1));
        jpeg.append(char(1));
        jpeg.append(char(0x00));
        jpeg.append(char(first));
        jpeg.append(char(last));
        jpeg.append(char(approximation));
    };
    const int blocks = ((side + 7) / 8) * ((side + 7) / 8);
    // The DC scan: one zero bit a block, padded with ones.
    scanHeader(0, 0, 0x00);
    jpeg.append(blocks / 8, '\0');
    if (blocks % 8)
        jpeg.append(char(0xFF >> (blocks % 8)));
    // Every AC scan's data: code "0", then the run beyond 2^14 in fourteen bits, then one pad
    // bit: the whole scan is one end-of-band run.
    const quint32 bits = (quint32(blocks - (1 << 14)) << 1) | 1u;
    const char data[2] = {char((bits >> 8) & 0x7F), char(bits & 0xFF)};
    // The first AC scan, then refinements: a refinement with nothing left to refine still looks
    // at all 63 coefficients of every block in the run.
    scanHeader(1, 63, 0x01);
    jpeg.append(data, 2);
    while (jpeg.size() + 12 + 2 <= totalBytes) {
        scanHeader(1, 63, 0x10);
        jpeg.append(data, 2);
    }
    jpeg.append("\xFF\xD9", 2);
    return jpeg;
}

} // namespace testing_support
