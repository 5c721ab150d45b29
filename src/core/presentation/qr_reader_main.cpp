// The QR reader process: reads the pictures the program sends on its standard input and answers
// each on its standard output. The barcode reader cannot be interrupted and a hostile picture can
// keep it busy for minutes, so it runs here, where the program can stop it, and not in the
// program, whose memory holds keys.

// The reader's text as UTF-8, its coming form.
#define ZX_USE_UTF8
#include "qr_reader_wire.h"

#include <ReadBarcode.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

using presentation::QrReaderHeader;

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

std::string firstQrText(const std::vector<std::uint8_t> &grey, const QrReaderHeader &header)
{
    const ZXing::ImageView view(grey.data(), int(header.width), int(header.height),
        ZXing::ImageFormat::Lum, int(header.width));
    ZXing::DecodeHints hints;
    hints.setFormats(ZXing::BarcodeFormat::QRCode);
    hints.setTryHarder(true);
    for (const auto &result : ZXing::ReadBarcodes(view, hints)) {
        if (result.isValid() && !result.text().empty())
            return result.text();
    }
    return {};
}

int serve()
{
    std::vector<std::uint8_t> grey;
    while (true) {
        QrReaderHeader header;
        bool ended = false;
        if (!readAll(&header, sizeof header, &ended))
            return ended ? 0 : 2;
        const std::int64_t pixels = std::int64_t(header.width) * header.height;
        if (pixels < 1 || pixels > presentation::kMaxQrReadPixels)
            return 2;
        grey.assign(std::size_t(pixels), 0);
        if (!readAll(grey.data(), grey.size()))
            return 2;
        // Should the program be gone, nothing stops a long reading but this.
        ::alarm(header.limitMs / 1000 + 2);
        std::string text = firstQrText(grey, header);
        ::alarm(0);
        // The code may carry a secret: its pixels and text go once answered.
        ::explicit_bzero(grey.data(), grey.size());
        if (text.size() > presentation::kMaxQrAnswerBytes)
            text.clear();
        const auto length = std::uint32_t(text.size());
        const bool sent = writeAll(&length, sizeof length) && writeAll(text.data(), text.size());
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
    try {
        ::_exit(serve());
    } catch (...) {
        ::_exit(3);
    }
}
