// The QR reader process: decodes and reads the pictures the program sends on its standard input
// and answers each on its standard output; it also decodes the photos the user picks or pastes.
// Neither the image decoders nor the barcode reader can be interrupted, and a hostile picture can
// keep either busy for minutes or ask for gigabytes, so both run here, where the program can stop
// them and the system bounds their memory, and not in the program, whose memory holds keys.

// The reader's text as UTF-8, its coming form.
#define ZX_USE_UTF8
#include "qr_reader_wire.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>
#include <ReadBarcode.h>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <sys/prctl.h>
#include <unistd.h>
#include <vector>

namespace {

using presentation::QrPictureKind;
using presentation::QrReaderAnswer;
using presentation::QrReaderHeader;
using presentation::QrReaderResult;

// False at the end of the input or on a failure; a partial record is a failure.
bool readAll(void *to, std::size_t size, bool *ended = nullptr)
{
    auto *at = static_cast<char *>(to);
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(STDIN_FILENO, at + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (ended)
                *ended = n == 0 && got == 0;
            return false;
        }
        got += std::size_t(n);
    }
    return true;
}

bool writeAll(const void *from, std::size_t size)
{
    const auto *at = static_cast<const char *>(from);
    while (size > 0) {
        const ssize_t n = ::write(STDOUT_FILENO, at, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += n;
        size -= std::size_t(n);
    }
    return true;
}

std::string firstQrText(const std::uint8_t *grey, int width, int height, int rowBytes)
{
    const ZXing::ImageView view(grey, width, height, ZXing::ImageFormat::Lum, rowBytes);
    ZXing::DecodeHints hints;
    hints.setFormats(ZXing::BarcodeFormat::QRCode);
    hints.setTryHarder(true);
    for (const auto &result : ZXing::ReadBarcodes(view, hints)) {
        if (result.isValid() && !result.text().empty())
            return result.text();
    }
    return {};
}

void wipe(QImage &image)
{
    if (!image.isNull() && image.isDetached())
        ::explicit_bzero(image.bits(), std::size_t(image.sizeInBytes()));
    image = QImage();
}

struct JpegFrame
{
    bool progressive = false;
    int components = 0;
    int horizontal[4] {};
    int vertical[4] {};
    // The components of the first scan; fewer than the frame's make the decoder keep the whole
    // picture's coefficients, as progressive scans do.
    int firstScan = 0;
};

// The frame and first scan headers of a JPEG, walked segment by segment up to the first scan.
std::optional<JpegFrame> jpegFrame(const QByteArray &data)
{
    const auto byte = [&data](qsizetype at) { return std::uint8_t(data[at]); };
    if (data.size() < 4 || byte(0) != 0xff || byte(1) != 0xd8)
        return std::nullopt;
    JpegFrame frame;
    qsizetype at = 2;
    while (at + 4 <= data.size()) {
        if (byte(at) != 0xff)
            return std::nullopt;
        const std::uint8_t marker = byte(at + 1);
        if (marker == 0xff) {
            ++at;
            continue;
        }
        const int length = (byte(at + 2) << 8) | byte(at + 3);
        const qsizetype body = at + 4;
        if (length < 2 || body + length - 2 > data.size())
            return std::nullopt;
        const bool startOfFrame = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4
            && marker != 0xc8 && marker != 0xcc;
        if (startOfFrame) {
            if (length < 8)
                return std::nullopt;
            frame.progressive
                = marker == 0xc2 || marker == 0xc6 || marker == 0xca || marker == 0xce;
            frame.components = byte(body + 5);
            if (frame.components < 1 || frame.components > 4 || length < 8 + 3 * frame.components)
                return std::nullopt;
            for (int c = 0; c < frame.components; ++c) {
                const std::uint8_t sampling = byte(body + 7 + 3 * c);
                frame.horizontal[c] = std::max(1, sampling >> 4);
                frame.vertical[c] = std::max(1, sampling & 0x0f);
            }
        } else if (marker == 0xda) {
            if (frame.components == 0 || length < 3)
                return std::nullopt;
            frame.firstScan = byte(body);
            return frame;
        }
        at = body + length - 2;
    }
    return std::nullopt;
}

bool convertedToScale(QImage::Format format)
{
    switch (format) {
    case QImage::Format_RGB32:
    case QImage::Format_ARGB32_Premultiplied:
    case QImage::Format_RGBX8888:
    case QImage::Format_RGBA8888_Premultiplied:
    case QImage::Format_RGBX64:
    case QImage::Format_RGBA64_Premultiplied:
        return false;
    default:
        return true;
    }
}

// What decoding the picture takes, by its header alone: the decoded pixels; when scaled to
// `target`, the copy the toolkit converts them to first and the scaled pixels; and for a JPEG
// whose scans are not one interleaved pass, the whole picture's coefficients. A header the
// reckoning cannot follow counts as too costly.
std::int64_t decodingBytes(QImageReader &reader, const QByteArray &data, QSize size, QSize target)
{
    const std::int64_t pixels = std::int64_t(size.width()) * size.height();
    const QImage::Format format = reader.imageFormat();
    // An unknown format counts as the deepest the toolkit decodes to.
    const int bits
        = format == QImage::Format_Invalid ? 64 : QImage::toPixelFormat(format).bitsPerPixel();
    const bool deep = bits > 32 || format == QImage::Format_Grayscale16;
    std::int64_t decoded = pixels;
    std::int64_t extra = 0;
    if (reader.format() == "jpeg") {
        const auto frame = jpegFrame(data);
        if (!frame)
            return std::numeric_limits<std::int64_t>::max();
        if (frame->progressive || frame->firstScan < frame->components) {
            const int most = 8 * *std::max_element(frame->horizontal, frame->horizontal + 4);
            const int tallest = 8 * *std::max_element(frame->vertical, frame->vertical + 4);
            const std::int64_t across = (size.width() + most - 1) / most;
            const std::int64_t down = (size.height() + tallest - 1) / tallest;
            for (int c = 0; c < frame->components; ++c)
                extra += across * frame->horizontal[c] * down * frame->vertical[c] * 64 * 2;
        }
        // The decoder itself scales down by eighths, to no less than the size asked for.
        if (target.isValid() && target.width() > 0 && target.height() > 0) {
            const double factor = std::min(
                double(size.width()) / target.width(), double(size.height()) / target.height());
            const int eighths = std::clamp(int(std::ceil(8 / factor)), 1, 8);
            decoded = ((std::int64_t(size.width()) * eighths + 7) / 8)
                * ((std::int64_t(size.height()) * eighths + 7) / 8);
        }
    }
    std::int64_t bytes = decoded * std::max(1, (bits + 7) / 8) + extra;
    if (target.isValid()) {
        const int scaledBytes = deep ? 8 : 4;
        if (convertedToScale(format))
            bytes += decoded * scaledBytes;
        bytes += std::int64_t(target.width()) * target.height() * scaledBytes;
    }
    return bytes;
}

bool withinMemory(QImageReader &reader, const QByteArray &data, QSize size, QSize target)
{
    return decodingBytes(reader, data, size, target) <= presentation::kMaxDecodingBytes;
}

// The picture's size is looked at before anything is decoded, and a large one is decoded at the
// size it is read at where the format allows.
QrReaderResult readEncoded(const std::vector<std::uint8_t> &bytes, std::string &text)
{
    QByteArray data = QByteArray::fromRawData(
        reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size()));
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    const QSize size = reader.size();
    if (!size.isValid() || size.isEmpty())
        return QrReaderResult::unreadable;
    const std::int64_t pixels = std::int64_t(size.width()) * size.height();
    if (pixels > presentation::kMaxQrPicturePixels)
        return QrReaderResult::tooLarge;
    // Decoded at the smaller size where the format allows; the toolkit scales the rest.
    QSize target;
    if (pixels > presentation::kMaxQrReadPixels) {
        const double scale = std::sqrt(double(presentation::kMaxQrReadPixels) / double(pixels));
        target = QSize(
            std::max(1, int(size.width() * scale)), std::max(1, int(size.height() * scale)));
    }
    if (!withinMemory(reader, data, size, target))
        return QrReaderResult::tooLarge;
    if (target.isValid())
        reader.setScaledSize(target);
    QImage picture = reader.read();
    if (picture.isNull())
        return QrReaderResult::unreadable;
    QImage grey = picture.convertToFormat(QImage::Format_Grayscale8);
    wipe(picture);
    text = firstQrText(grey.constBits(), grey.width(), grey.height(), int(grey.bytesPerLine()));
    wipe(grey);
    return QrReaderResult::read;
}

// Halves away from zero, at least 1.
int scaledSide(int side, double scale)
{
    return std::max(1, int(std::lround(side * scale)));
}

// A photo: decoded upright with its longer side fitted to `side` (the decoder asked for that
// size directly), or, should that fail, decoded whole and fitted after.
QrReaderResult decodeFitted(const std::vector<std::uint8_t> &bytes, int side, QImage &fitted)
{
    QByteArray data = QByteArray::fromRawData(
        reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size()));
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    const QSize size = reader.size();
    if (!size.isValid())
        return QrReaderResult::unreadable;
    if (size.isEmpty()
        || std::int64_t(size.width()) * size.height() > presentation::kMaxFittedPicturePixels)
        return QrReaderResult::tooLarge;
    const double scale = double(side) / std::max(size.width(), size.height());
    const QSize target = scale < 1
        ? QSize(scaledSide(size.width(), scale), scaledSide(size.height(), scale))
        : QSize();
    if (!withinMemory(reader, data, size, target))
        return QrReaderResult::tooLarge;
    if (target.isValid())
        reader.setScaledSize(target);
    QImage picture;
    if (!reader.read(&picture) || picture.isNull()) {
        wipe(picture);
        QBuffer again(&data);
        again.open(QIODevice::ReadOnly);
        QImageReader whole(&again);
        whole.setAutoTransform(true);
        if (!withinMemory(whole, data, size,
                QSize(std::min(size.width(), side), std::min(size.height(), side)))
            || !whole.read(&picture) || picture.isNull())
            return QrReaderResult::undecodable;
        const int longer = std::max(picture.width(), picture.height());
        if (longer > side) {
            const double fit = double(side) / longer;
            QImage smaller = picture.scaled(picture.width() >= picture.height()
                    ? QSize(side, scaledSide(picture.height(), fit))
                    : QSize(scaledSide(picture.width(), fit), side),
                Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
            wipe(picture);
            picture = std::move(smaller);
        }
    }
    fitted = picture.convertToFormat(QImage::Format_RGBA8888);
    if (fitted.constBits() != picture.constBits())
        wipe(picture);
    if (fitted.isNull() || std::max(fitted.width(), fitted.height()) > side)
        return QrReaderResult::undecodable;
    return QrReaderResult::read;
}

// The fitted pixels, row after row with no padding.
bool writePixels(const QImage &pixels)
{
    const auto row = std::size_t(pixels.width()) * 4;
    for (int y = 0; y < pixels.height(); ++y) {
        if (!writeAll(pixels.constScanLine(y), row))
            return false;
    }
    return true;
}

int serve()
{
    std::vector<std::uint8_t> input;
    while (true) {
        QrReaderHeader header;
        bool ended = false;
        if (!readAll(&header, sizeof header, &ended))
            return ended ? 0 : 2;
        std::int64_t size = 0;
        if (header.kind == QrPictureKind::grey)
            size = std::int64_t(header.width) * header.height;
        else if (header.kind == QrPictureKind::encoded || header.kind == QrPictureKind::fitted)
            size = header.bytes;
        const std::int64_t most = header.kind == QrPictureKind::grey
            ? presentation::kMaxQrReadPixels
            : std::int64_t(presentation::kMaxQrPictureBytes);
        if (size < 1 || size > most)
            return 2;
        if (header.kind == QrPictureKind::fitted
            && (header.side < 1 || header.side > presentation::kMaxFittedSide))
            return 2;
        input.assign(std::size_t(size), 0);
        if (!readAll(input.data(), input.size()))
            return 2;
        // Should the program be gone, nothing stops a long decoding or reading but this.
        ::alarm(header.limitMs / 1000 + 2);
        QrReaderAnswer answer;
        std::string text;
        QImage fitted;
        if (header.kind == QrPictureKind::grey)
            text = firstQrText(
                input.data(), int(header.width), int(header.height), int(header.width));
        else if (header.kind == QrPictureKind::encoded)
            answer.result = readEncoded(input, text);
        else
            answer.result = decodeFitted(input, int(header.side), fitted);
        ::alarm(0);
        // The code may carry a secret, and the photo is private: the picture goes once answered.
        ::explicit_bzero(input.data(), input.size());
        bool sent = false;
        if (header.kind == QrPictureKind::fitted) {
            if (answer.result == QrReaderResult::read) {
                answer.width = std::uint32_t(fitted.width());
                answer.height = std::uint32_t(fitted.height());
                answer.length = answer.width * answer.height * 4;
            }
            sent = writeAll(&answer, sizeof answer) && (answer.length == 0 || writePixels(fitted));
            wipe(fitted);
        } else {
            if (text.size() > presentation::kMaxQrAnswerBytes)
                text.clear();
            answer.length = std::uint32_t(text.size());
            sent = writeAll(&answer, sizeof answer) && writeAll(text.data(), text.size());
            ::explicit_bzero(text.data(), text.size());
        }
        if (!sent)
            return 2;
    }
}

} // namespace

int main()
{
    // The program starts this process with every signal held, its limits set (no core dump, no
    // more memory than the reader's share): signals come in only now, as the usual ones.
    ::signal(SIGALRM, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Pictures may hold a secret: no other process of the user may attach to this one or read its
    // memory.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    // A program that went away is seen as a failed write, not a signal.
    ::signal(SIGPIPE, SIG_IGN);
    // The decoders themselves refuse a picture whose pixels would take more than this, in MiB.
    QImageReader::setAllocationLimit(int(presentation::kMaxDecodingBytes >> 20));
    try {
        ::_exit(serve());
    } catch (...) {
        ::_exit(3);
    }
}
