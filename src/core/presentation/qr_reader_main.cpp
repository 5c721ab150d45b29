// The QR reader process: decodes and reads the pictures the program sends on its standard input
// and answers each on its standard output. Neither the image decoders nor the barcode reader can
// be interrupted, and a hostile picture can keep either busy for minutes, so both run here, where
// the program can stop them, and not in the program, whose memory holds keys.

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
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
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
    if (pixels > presentation::kMaxQrReadPixels) {
        const double scale = std::sqrt(double(presentation::kMaxQrReadPixels) / double(pixels));
        reader.setScaledSize(
            QSize(std::max(1, int(size.width() * scale)), std::max(1, int(size.height() * scale))));
    }
    QImage picture = reader.read();
    if (picture.isNull())
        return QrReaderResult::unreadable;
    QImage grey = picture.convertToFormat(QImage::Format_Grayscale8);
    wipe(picture);
    text = firstQrText(grey.constBits(), grey.width(), grey.height(), int(grey.bytesPerLine()));
    wipe(grey);
    return QrReaderResult::read;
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
        else if (header.kind == QrPictureKind::encoded)
            size = header.bytes;
        const std::int64_t most = header.kind == QrPictureKind::grey
            ? presentation::kMaxQrReadPixels
            : std::int64_t(presentation::kMaxQrPictureBytes);
        if (size < 1 || size > most)
            return 2;
        input.assign(std::size_t(size), 0);
        if (!readAll(input.data(), input.size()))
            return 2;
        // Should the program be gone, nothing stops a long decoding or reading but this.
        ::alarm(header.limitMs / 1000 + 2);
        QrReaderAnswer answer;
        std::string text;
        if (header.kind == QrPictureKind::grey)
            text = firstQrText(
                input.data(), int(header.width), int(header.height), int(header.width));
        else
            answer.result = readEncoded(input, text);
        ::alarm(0);
        // The code may carry a secret: its picture and text go once answered.
        ::explicit_bzero(input.data(), input.size());
        if (text.size() > presentation::kMaxQrAnswerBytes)
            text.clear();
        answer.length = std::uint32_t(text.size());
        const bool sent = writeAll(&answer, sizeof answer) && writeAll(text.data(), text.size());
        ::explicit_bzero(text.data(), text.size());
        if (!sent)
            return 2;
    }
}

} // namespace

int main()
{
    // Pictures may hold a secret: this process never leaves a core dump, and no other process of
    // the user may attach to it or read its memory.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    const rlimit noCore {0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    // A program that went away is seen as a failed write, not a signal.
    ::signal(SIGPIPE, SIG_IGN);
    // The decoders refuse a picture whose pixels would take more memory than this, in MiB: the
    // pixel limit at four bytes a pixel is within it.
    QImageReader::setAllocationLimit(256);
    try {
        ::_exit(serve());
    } catch (...) {
        ::_exit(3);
    }
}
