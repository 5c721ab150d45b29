#pragma once

// What the program and its QR reader process say to each other over the reader's socket (its
// standard input and output), in the machine's own byte order: per picture the program sends a
// header and either the grey pixels row after row (a camera's frame, decoded already) or a
// picture's encoded bytes as they came (a file or the clipboard), which the reader decodes; the
// reader answers with what came of it, the text's length and its UTF-8 (length 0: no code). A
// picture sent to be decoded only (a photo) is answered with its pixels instead, fitted within
// the side asked for. No Qt here: this header is the program's and the reader's alike.

#include <cstdint>

namespace presentation {

enum class QrPictureKind : std::uint32_t {
    grey = 1,
    encoded = 2,
    // Encoded bytes to decode, turned upright and fitted, and answer as pixels.
    fitted = 3,
};

struct QrReaderHeader
{
    QrPictureKind kind = QrPictureKind::grey;
    // Grey pixels only: the picture's size, one byte a pixel.
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Encoded and fitted: the count of bytes that follow.
    std::uint32_t bytes = 0;
    // Fitted only: the longest side answered.
    std::uint32_t side = 0;
    // The program stops the reader at this limit; the reader ends itself a little later, should
    // the program be gone by then.
    std::uint32_t limitMs = 0;
};

enum class QrReaderResult : std::uint32_t {
    // Read: the text follows, or none.
    read = 0,
    // Encoded bytes that are no picture the reader can decode.
    unreadable = 1,
    // An encoded picture whose header shows more pixels than are decoded, or a decoding that
    // would take more memory than the reader has.
    tooLarge = 2,
    // Fitted only: the header reads but the pixels do not.
    undecodable = 3,
};

struct QrReaderAnswer
{
    QrReaderResult result = QrReaderResult::read;
    // The bytes that follow: the text's, or the fitted pixels' (four a pixel, RGBA, row after
    // row).
    std::uint32_t length = 0;
    // Fitted only: the pixels' size.
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The most pixels read: a larger picture is scaled down first.
inline constexpr std::int64_t kMaxQrReadPixels = 4'194'304;
// The most encoded bytes and pixels of a picture: a larger one is refused before it is decoded.
inline constexpr std::uint32_t kMaxQrPictureBytes = 31'457'280;
inline constexpr std::int64_t kMaxQrPicturePixels = 40'000'000;
// Longer than the UTF-8 of any QR code's text.
inline constexpr std::uint32_t kMaxQrAnswerBytes = 32'768;
// The most pixels of a picture decoded to be fitted (a photo), and the longest side answered.
inline constexpr std::int64_t kMaxFittedPicturePixels = 60'000'000;
inline constexpr std::uint32_t kMaxFittedSide = 2048;
// What decoding one picture may take, by the reader's reckoning from the picture's header: the
// decoded pixels and every copy the decoding makes. A picture that would take more is refused
// before it is decoded.
inline constexpr std::int64_t kMaxDecodingBytes = 256LL << 20;
// The reader's whole memory, enforced by the system from its start: the decoding's share and
// room for the libraries, the barcode reader and the toolkit's scaling threads.
inline constexpr std::int64_t kReaderDataBytes = 384LL << 20;

} // namespace presentation
