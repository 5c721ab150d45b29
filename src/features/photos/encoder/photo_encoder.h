#pragma once

// Turns a picked or pasted image file into the one kind of picture that is sent: an opaque JPEG,
// longer side at most 1280, at most 512000 bytes. Stateless; the costly steps run in a worker
// of their own per call.

#include "features/photos/domain/photo_descriptor.h"

#include <cstdint>
#include <qcoro/qcorotask.h>
#include <vector>

class QImage;

namespace photos {

class PhotoEncoder
{
public:
    static constexpr std::size_t kMaxSourceBytes = 31457280;
    static constexpr std::int64_t kMaxPixels = 60000000;
    static constexpr int kFitSide = 1280;
    static constexpr std::size_t kPreferredBytes = 307200;
    static constexpr std::size_t kHardLimitBytes = 512000;
    // A picture not decoded within this is refused with kTooComplex.
    static constexpr int kDecodeLimitMs = 5000;
    static constexpr char kTooComplex[] = "Не удалось открыть изображение: оно слишком сложное.";

    // The entry point, on the main loop: the picture is decoded by the reader process.
    static QCoro::Task<EncodedPhoto> prepare(std::vector<std::uint8_t> source);
    // The codec path: header checked before any pixel is decoded, orientation applied.
    static EncodedPhoto encode(const std::vector<std::uint8_t> &source);
    // After a decode at the fitted size; the buffer is wiped on every path.
    static EncodedPhoto encodePixels(std::vector<std::uint8_t> rgba, int width, int height);

    // Exposed for tests of the size search.
    static QImage fit(const QImage &image);
    static EncodedPhoto compress(const QImage &image);
};

} // namespace photos
