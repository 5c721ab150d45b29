#include "qr_codes.h"

// The reader's text as UTF-8, its coming form.
#define ZX_USE_UTF8
#include <QElapsedTimer>
#include <ReadBarcode.h>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <qrencode.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace presentation {

QStringList qrModules(const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(static_cast<int>(bytes.size()),
            reinterpret_cast<const unsigned char *>(bytes.constData()), 0, QR_ECLEVEL_M),
        &QRcode_free);
    if (!code)
        return {};
    QStringList rows;
    for (int y = 0; y < code->width; ++y) {
        QString row(code->width, QLatin1Char('0'));
        for (int x = 0; x < code->width; ++x) {
            if (code->data[y * code->width + x] & 1)
                row[x] = QLatin1Char('1');
        }
        rows.append(row);
    }
    return rows;
}

QImage qrImage(const QString &text, int scale)
{
    const QStringList rows = qrModules(text);
    if (rows.isEmpty() || scale < 1)
        return {};
    constexpr int kQuiet = 4;
    const int side = (static_cast<int>(rows.size()) + 2 * kQuiet) * scale;
    QImage image(side, side, QImage::Format_Grayscale8);
    image.fill(255);
    for (int y = 0; y < rows.size(); ++y) {
        for (int x = 0; x < rows[y].size(); ++x) {
            if (rows[y][x] != QLatin1Char('1'))
                continue;
            for (int dy = 0; dy < scale; ++dy) {
                uchar *line = image.scanLine((y + kQuiet) * scale + dy);
                std::fill_n(line + (x + kQuiet) * scale, scale, uchar(0));
            }
        }
    }
    return image;
}

namespace {

// Longer than the UTF-8 of any QR code's text.
constexpr qsizetype kMaxAnswerBytes = 32'768;

// The child's whole life: read, write the text, leave without running anything of the parent's.
[[noreturn]] void readInChild(const QImage &grey, int out)
{
    const ZXing::ImageView view(grey.constBits(), grey.width(), grey.height(),
        ZXing::ImageFormat::Lum, static_cast<int>(grey.bytesPerLine()));
    ZXing::DecodeHints hints;
    hints.setFormats(ZXing::BarcodeFormat::QRCode);
    hints.setTryHarder(true);
    std::string text;
    for (const auto &result : ZXing::ReadBarcodes(view, hints)) {
        if (result.isValid() && !result.text().empty()) {
            text = result.text();
            break;
        }
    }
    const char *at = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t written = ::write(out, at, left);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            ::_exit(2);
        at += written;
        left -= std::size_t(written);
    }
    ::_exit(text.empty() ? 1 : 0);
}

QImage greyWithin(const QImage &picture)
{
    QImage grey = picture.convertToFormat(QImage::Format_Grayscale8);
    const qint64 pixels = qint64(grey.width()) * grey.height();
    if (pixels <= kMaxQrReadPixels)
        return grey;
    const double scale = std::sqrt(double(kMaxQrReadPixels) / double(pixels));
    QImage smaller = grey.scaled(std::max(1, int(grey.width() * scale)),
        std::max(1, int(grey.height() * scale)), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    grey.fill(0);
    return smaller;
}

} // namespace

QrReading readQrCodeWithin(const QImage &picture, int limitMs)
{
    if (picture.isNull())
        return {};
    QImage grey = greyWithin(picture);
    // The reader cannot be interrupted, and no size bound keeps it short: it runs in a child of
    // its own that is stopped at the limit. Only the reader runs there, on memory already here.
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) {
        grey.fill(0);
        return {};
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe[0]);
        readInChild(grey, pipe[1]);
    }
    ::close(pipe[1]);
    // The code may carry a secret: its pixels go as soon as the child has its copy.
    grey.fill(0);
    if (child < 0) {
        ::close(pipe[0]);
        return {};
    }
    QByteArray answer;
    bool stopped = false;
    QElapsedTimer clock;
    clock.start();
    while (true) {
        const qint64 left = limitMs - clock.elapsed();
        pollfd ready {pipe[0], POLLIN, 0};
        const int polled = left > 0 ? ::poll(&ready, 1, int(left)) : 0;
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled <= 0) {
            stopped = polled == 0;
            break;
        }
        char chunk[4096];
        const ssize_t got = ::read(pipe[0], chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        if (answer.size() + got > kMaxAnswerBytes) {
            answer.clear();
            break;
        }
        answer.append(chunk, got);
    }
    ::close(pipe[0]);
    // Killing a child that already left is harmless: it stays ours until waited for.
    ::kill(child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) { }
    if (stopped)
        return {QrReading::Outcome::tooSlow, {}};
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || answer.isEmpty())
        return {};
    return {QrReading::Outcome::found, QString::fromUtf8(answer)};
}

std::optional<QString> readQrCode(const QImage &picture)
{
    auto reading = readQrCodeWithin(picture);
    if (reading.outcome != QrReading::Outcome::found)
        return std::nullopt;
    return std::move(reading.text);
}

} // namespace presentation
