#pragma once

// What the program and its QR reader process say to each other over the reader's socket (its
// standard input and output), in the machine's own byte order: per picture the program sends a
// header and the grey pixels row after row, and the reader answers with the text's length and
// its UTF-8 (length 0: no code). No Qt here: the reader links only the barcode library.

#include <cstdint>

namespace presentation {

struct QrReaderHeader
{
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // The program stops the reader at this limit; the reader ends itself a little later, should
    // the program be gone by then.
    std::uint32_t limitMs = 0;
};

// The most pixels read: a larger picture is scaled down first.
inline constexpr std::int64_t kMaxQrReadPixels = 4'194'304;
// Longer than the UTF-8 of any QR code's text.
inline constexpr std::uint32_t kMaxQrAnswerBytes = 32'768;

} // namespace presentation
