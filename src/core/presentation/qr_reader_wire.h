#pragma once

// What the program and its QR reader process say to each other over the reader's socket (its
// standard input and output), in the machine's own byte order: per picture the program sends a
// header and either the grey pixels row after row (a camera's frame, decoded already) or a
// picture's encoded bytes as they came (a file or the clipboard), which the reader decodes; the
// reader answers with what came of it, the text's length and its UTF-8 (length 0: no code). No
// Qt here: this header is the program's and the reader's alike.

#include <cstdint>

namespace presentation {

enum class QrPictureKind : std::uint32_t {
    grey = 1,
    encoded = 2,
};

struct QrReaderHeader
{
    QrPictureKind kind = QrPictureKind::grey;
    // Grey pixels only: the picture's size, one byte a pixel.
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Encoded only: the count of bytes that follow.
    std::uint32_t bytes = 0;
    // The program stops the reader at this limit; the reader ends itself a little later, should
    // the program be gone by then.
    std::uint32_t limitMs = 0;
};

enum class QrReaderResult : std::uint32_t {
    // Read: the text follows, or none.
    read = 0,
    // Encoded bytes that are no picture the reader can decode.
    unreadable = 1,
    // An encoded picture whose header shows more pixels than are decoded.
    tooLarge = 2,
};

struct QrReaderAnswer
{
    QrReaderResult result = QrReaderResult::read;
    std::uint32_t length = 0;
};

// The most pixels read: a larger picture is scaled down first.
inline constexpr std::int64_t kMaxQrReadPixels = 4'194'304;
// The most encoded bytes and pixels of a picture: a larger one is refused before it is decoded.
inline constexpr std::uint32_t kMaxQrPictureBytes = 31'457'280;
inline constexpr std::int64_t kMaxQrPicturePixels = 40'000'000;
// Longer than the UTF-8 of any QR code's text.
inline constexpr std::uint32_t kMaxQrAnswerBytes = 32'768;

} // namespace presentation
