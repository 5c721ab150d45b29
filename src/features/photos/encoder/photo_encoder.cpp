/*
 * Turns image bytes or raw RGBA pixels into a JPEG within the size limits. prepare() checks the
 * source size, has a worker thread wait for the reader process to decode it, and passes the pixels
 * to encodePixels; encode() decodes in the calling thread instead. Both routes then go through
 * fit(), which limits the longer side, and compress(), which searches for a quality and size that
 * fit. The worker shares its input and outcome with the waiting coroutine and reports failures as
 * text, which prepare() throws again as PhotoFailure once the thread has finished.
 */
#include "features/photos/encoder/photo_encoder.h"

#include "core/presentation/qr_reader.h"
#include "core/session/completion.h"
#include "features/photos/domain/photo_failure.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QThread>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <sodium.h>

namespace photos {

namespace {

const char kTooLarge[] = "Выберите фотографию размером до 30 МБ.";
const char kUnsupported[]
    = "Не удалось открыть изображение: неподдерживаемый формат или слишком большое разрешение.";
const char kCannotOpen[] = "Не удалось открыть изображение.";
const char kCannotShrink[] = "Не удалось уменьшить фотографию до 500 КБ.";

constexpr int kLadder[] = {85, 80, 75, 70};
constexpr double kShrinkFactor = 0.85;
constexpr int kShrinkQuality = 75;
constexpr int kMinShrinkSide = 320;

void checkSource(std::size_t size)
{
    if (size == 0 || size > PhotoEncoder::kMaxSourceBytes)
        throw PhotoFailure(kTooLarge);
}

bool withinPixelLimit(const QSize &size)
{
    // Widened before multiplying, since 50000 x 50000 would overflow int; 10000 x 6000 is exactly
    // the limit and passes.
    return size.isValid() && size.width() >= 1 && size.height() >= 1
        && static_cast<std::int64_t>(size.width()) * size.height() <= PhotoEncoder::kMaxPixels;
}

// Halves away from zero, at least 1.
int scaledSide(int side, double scale)
{
    return std::max(1, static_cast<int>(std::lround(side * scale)));
}

// Zeroes the pixels when this image is their sole owner, then drops it. Calling bits() on shared
// pixels would detach first and zero a fresh copy, so shared images are just released.
void wipeImage(QImage &image)
{
    if (!image.isNull() && image.isDetached())
        sodium_memzero(image.bits(), static_cast<std::size_t>(image.sizeInBytes()));
    image = QImage();
}

QByteArray viewOf(const std::vector<std::uint8_t> &bytes)
{
    return QByteArray::fromRawData(
        reinterpret_cast<const char *>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

std::vector<std::uint8_t> jpegAt(const QImage &canvas, int quality)
{
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    if (!canvas.save(&buffer, "JPEG", quality))
        throw PhotoFailure(kCannotOpen);
    return {out.begin(), out.end()};
}

// The stand-in for a platform decoder: the reader process, asked for the fitted size directly,
// so a large picture is not held at full resolution, decodes the whole picture at its own size
// when that fails, and is stopped at the limit.
QImage decodeInReader(const std::vector<std::uint8_t> &source)
{
    using Outcome = presentation::DecodedPicture::Outcome;
    auto decoded = presentation::decodePictureWithin(
        QByteArray(
            reinterpret_cast<const char *>(source.data()), static_cast<qsizetype>(source.size())),
        PhotoEncoder::kFitSide, PhotoEncoder::kDecodeLimitMs);
    switch (decoded.outcome) {
    case Outcome::decoded:
        return std::move(decoded.pixels);
    case Outcome::unreadable:
    case Outcome::tooLarge:
        throw PhotoFailure(kUnsupported);
    case Outcome::tooSlow:
        throw PhotoFailure(PhotoEncoder::kTooComplex);
    case Outcome::undecodable:
    case Outcome::failed:
        break;
    }
    throw PhotoFailure(kCannotOpen);
}

} // namespace

// Scales the longer side to 1280 and the other in proportion: 4000x3000 becomes 1280x960. A very
// thin picture such as 5000x1 would round to a height of 0, so the short side is held at 1 or
// more. A picture already within the limit comes back sharing the caller's pixels, which is why
// callers compare constBits().
QImage PhotoEncoder::fit(const QImage &image)
{
    const int w = image.width();
    const int h = image.height();
    if (std::max(w, h) <= kFitSide)
        return image;
    if (w >= h)
        return image.scaled(kFitSide,
            std::max(1, static_cast<int>(std::lround(double(h) * kFitSide / w))),
            Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return image.scaled(std::max(1, static_cast<int>(std::lround(double(w) * kFitSide / h))),
        kFitSide, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

EncodedPhoto PhotoEncoder::compress(const QImage &image)
{
    // Only pixels pass on: no orientation tag, no metadata; transparency becomes white.
    QImage canvas(image.size(), QImage::Format_RGB888);
    canvas.fill(Qt::white);
    {
        QPainter painter(&canvas);
        painter.drawImage(0, 0, image);
    }
    try {
        std::optional<std::vector<std::uint8_t>> fallback;
        for (const int quality : kLadder) {
            auto jpeg = jpegAt(canvas, quality);
            // Overwritten by each later step that fits, so the last one that fits is kept. With
            // 600000, 520000, 450000 and 400000 bytes at 85, 80, 75 and 70, no step reaches 307200
            // and the 400000-byte result is returned.
            if (jpeg.size() <= kHardLimitBytes)
                fallback = jpeg;
            if (jpeg.size() <= kPreferredBytes) {
                EncodedPhoto out {std::move(jpeg), canvas.width(), canvas.height()};
                wipeImage(canvas);
                return out;
            }
        }
        if (fallback) {
            EncodedPhoto out {std::move(*fallback), canvas.width(), canvas.height()};
            wipeImage(canvas);
            return out;
        }
        while (true) {
            // Checked before shrinking, so the last size tried may lie below 320: a longer side of
            // 1280 goes through 1088, 925 and so on to 349 and 297, and if 297 is still too large
            // the search gives up.
            if (std::max(canvas.width(), canvas.height()) <= kMinShrinkSide)
                throw PhotoFailure(kCannotShrink);
            QImage smaller = canvas.scaled(scaledSide(canvas.width(), kShrinkFactor),
                scaledSide(canvas.height(), kShrinkFactor), Qt::IgnoreAspectRatio,
                Qt::SmoothTransformation);
            wipeImage(canvas);
            canvas = std::move(smaller);
            auto jpeg = jpegAt(canvas, kShrinkQuality);
            if (jpeg.size() <= kHardLimitBytes) {
                EncodedPhoto out {std::move(jpeg), canvas.width(), canvas.height()};
                wipeImage(canvas);
                return out;
            }
        }
    } catch (...) {
        wipeImage(canvas);
        throw;
    }
}

EncodedPhoto PhotoEncoder::encode(const std::vector<std::uint8_t> &source)
{
    checkSource(source.size());
    QImage frame;
    try {
        auto data = viewOf(source);
        QBuffer buffer(&data);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer);
        reader.setAutoTransform(true);
        // The header alone decides, before any pixel is decoded.
        if (!reader.canRead() || !withinPixelLimit(reader.size()))
            throw PhotoFailure(kUnsupported);
        if (!reader.read(&frame) || frame.isNull())
            throw PhotoFailure(kCannotOpen);
        QImage fitted = fit(frame);
        auto out = compress(fitted);
        if (fitted.constBits() != frame.constBits())
            wipeImage(fitted);
        wipeImage(frame);
        return out;
    } catch (const PhotoFailure &) {
        wipeImage(frame);
        throw;
    } catch (...) {
        wipeImage(frame);
        throw PhotoFailure(kCannotOpen);
    }
}

EncodedPhoto PhotoEncoder::encodePixels(std::vector<std::uint8_t> rgba, int width, int height)
{
    // Declared before the image view, so it is destroyed after it: the pixels are zeroed once the
    // view is gone, whether the function returns or throws.
    struct Wipe
    {
        std::vector<std::uint8_t> &bytes;
        ~Wipe()
        {
            if (!bytes.empty())
                sodium_memzero(bytes.data(), bytes.size());
        }
    } wipe {rgba};
    // The view below reads width * 4 bytes for each row, so a buffer of another size is refused
    // first; 1280x960 needs exactly 4915200 bytes.
    if (width < 1 || height < 1
        || rgba.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4)
        throw PhotoFailure(kCannotOpen);
    try {
        // A view over the buffer: the one copy that is wiped above.
        const QImage image(rgba.data(), width, height, width * 4, QImage::Format_RGBA8888);
        QImage fitted = fit(image);
        auto out = compress(fitted);
        // Equal pointers mean that fit() returned the view itself, whose pixels belong to rgba and
        // are zeroed by wipe; a scaled picture owns its pixels and is wiped here.
        if (fitted.constBits() != image.constBits())
            wipeImage(fitted);
        return out;
    } catch (const PhotoFailure &) {
        throw;
    } catch (...) {
        throw PhotoFailure(kCannotOpen);
    }
}

QCoro::Task<EncodedPhoto> PhotoEncoder::prepare(std::vector<std::uint8_t> source)
{
    // This copy of the picked image is ours; it goes on every path: here when refused at once,
    // else on the worker once coded.
    struct Wipe
    {
        std::vector<std::uint8_t> &bytes;
        ~Wipe()
        {
            if (!bytes.empty())
                sodium_memzero(bytes.data(), bytes.size());
        }
    } wipeSource {source};
    checkSource(source.size());
    struct Outcome
    {
        std::optional<EncodedPhoto> photo;
        std::optional<std::string> failure;
    };
    auto outcome = std::make_shared<Outcome>();
    // The move leaves source empty, so wipeSource has nothing left to do and zeroing the bytes
    // becomes the worker's job.
    auto input = std::make_shared<std::vector<std::uint8_t>>(std::move(source));
    // Decoding a picture takes seconds and hundreds of megabytes, and a hostile one minutes and
    // gigabytes: it is done by the reader process, under its time and memory limits, and
    // waited for off the interface's thread.
    QThread *worker = QThread::create([input, outcome] {
        try {
            auto decoded = decodeInReader(*input);
            // Zeroed as soon as decoding succeeds, before the costly JPEG search; the same step at
            // the end covers a decode that threw.
            if (!input->empty())
                sodium_memzero(input->data(), input->size());
            const int width = decoded.width();
            const int height = decoded.height();
            // Rows are packed without gaps, as encodePixels requires. Each row is read as width *
            // 4 bytes, so the decoded picture must have four bytes per pixel.
            std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width) * height * 4);
            for (int y = 0; y < height; ++y)
                std::memcpy(rgba.data() + static_cast<std::size_t>(y) * width * 4,
                    decoded.constScanLine(y), static_cast<std::size_t>(width) * 4);
            wipeImage(decoded);
            outcome->photo = encodePixels(std::move(rgba), width, height);
        } catch (const PhotoFailure &failure) {
            outcome->failure = failure.message();
        } catch (...) {
            outcome->failure = kCannotOpen;
        }
        if (!input->empty())
            sodium_memzero(input->data(), input->size());
    });
    auto done = std::make_shared<core::session::Completion>();
    // Connected before start() so that a quick worker's finish is not missed. With the application
    // object as context, the handler runs on that object's thread, not on the worker's.
    QObject::connect(worker, &QThread::finished, QCoreApplication::instance(), [worker, done] {
        worker->deleteLater();
        done->fire();
    });
    worker->start();
    co_await *done;
    // The worker has ended by now, so outcome is read without a lock; it holds either a failure or
    // a photo.
    if (outcome->failure)
        throw PhotoFailure(*outcome->failure);
    co_return std::move(*outcome->photo);
}

} // namespace photos
