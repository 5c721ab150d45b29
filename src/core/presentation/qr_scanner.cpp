#include "qr_scanner.h"

#include "qr_codes.h"

#include <QBuffer>
#include <QFileInfo>
#include <QImageReader>
#include <QPointer>
#include <QVideoFrame>
#include <QVideoSink>

namespace presentation {

namespace {
// Reading a frame costs far more than a frame's time; a few tries a second find a code soon enough.
constexpr qint64 kFrameGapMs = 150;

const char kNoCode[] = "На изображении не найден QR-код.";
const char kUnreadable[] = "Не удалось открыть изображение.";
const char kTooLarge[] = "Изображение слишком большое.";

// The picture behind `reader`, or a problem; its size is looked at before anything is decoded.
QImage readPicture(QImageReader &reader, QString &problem)
{
    const QSize size = reader.size();
    if (!size.isValid() || size.isEmpty()) {
        problem = QString::fromUtf8(kUnreadable);
        return {};
    }
    if (qint64(size.width()) * size.height() > QrScanner::kMaxPicturePixels) {
        problem = QString::fromUtf8(kTooLarge);
        return {};
    }
    QImage picture = reader.read();
    if (picture.isNull())
        problem = QString::fromUtf8(kUnreadable);
    return picture;
}

void wipe(QByteArray &bytes)
{
    bytes.fill('\0');
    bytes.clear();
}

QrScanner::ClipboardReader &clipboardReader()
{
    static QrScanner::ClipboardReader reader;
    return reader;
}
} // namespace

QrScanner::QrScanner(QObject *parent)
    : QObject(parent)
{ }

void QrScanner::setClipboardReader(ClipboardReader reader)
{
    clipboardReader() = std::move(reader);
}

void QrScanner::setVideoSink(QVideoSink *sink)
{
    if (m_sink == sink)
        return;
    if (m_sink)
        disconnect(m_sink, nullptr, this, nullptr);
    m_sink = sink;
    if (m_sink)
        connect(m_sink, &QVideoSink::videoFrameChanged, this, &QrScanner::frame);
    emit videoSinkChanged();
}

void QrScanner::frame(const QVideoFrame &frame)
{
    if (m_answered || (m_sinceLast.isValid() && m_sinceLast.elapsed() < kFrameGapMs))
        return;
    m_sinceLast.start();
    offer(frame.toImage());
}

bool QrScanner::offer(const QImage &picture)
{
    if (m_answered)
        return false;
    const auto text = readQrCode(picture);
    return text && answer(*text);
}

bool QrScanner::offerFile(const QUrl &file)
{
    if (m_answered)
        return false;
    const QString path = file.isLocalFile() ? file.toLocalFile() : QString();
    const QFileInfo info(path);
    if (path.isEmpty() || !info.isFile()) {
        setProblem(QString::fromUtf8(kUnreadable));
        return false;
    }
    if (info.size() > kMaxPictureBytes) {
        setProblem(QString::fromUtf8(kTooLarge));
        return false;
    }
    QImageReader reader(path);
    QString problem;
    if (offerPicture(readPicture(reader, problem)))
        return true;
    if (!problem.isEmpty())
        setProblem(problem);
    return false;
}

void QrScanner::offerClipboard()
{
    if (m_answered || m_busy)
        return;
    readClipboard();
}

bool QrScanner::offerText(const QString &text)
{
    if (m_answered)
        return false;
    const QString code = text.trimmed();
    if (code.isEmpty() || code.size() > kMaxTextLength) {
        setProblem(code.isEmpty() ? QStringLiteral("Вставьте текст кода.")
                                  : QStringLiteral("Это не текст QR-кода."));
        return false;
    }
    return answer(code);
}

bool QrScanner::offerPicture(QImage picture)
{
    if (picture.isNull())
        return false;
    const auto text = readQrCode(picture);
    // The code may carry a secret: its pixels go as soon as it is read.
    picture.fill(0);
    if (!text) {
        setProblem(QString::fromUtf8(kNoCode));
        return false;
    }
    return answer(*text);
}

bool QrScanner::answer(const QString &text)
{
    if (m_answered)
        return false;
    m_answered = true;
    setProblem({});
    emit detected(text);
    return true;
}

void QrScanner::setProblem(const QString &problem)
{
    if (m_problem == problem)
        return;
    m_problem = problem;
    emit problemChanged();
}

QCoro::Task<void> QrScanner::readClipboard()
{
    QPointer guard(this);
    m_busy = true;
    emit busyChanged();
    QByteArray bytes;
    bool failed = false;
    try {
        const auto read = clipboardReader();
        if (!read)
            throw std::runtime_error("no clipboard here");
        auto answer = co_await read();
        bytes = std::move(answer);
    } catch (...) {
        failed = true;
    }
    if (!guard) {
        wipe(bytes);
        co_return;
    }
    m_busy = false;
    emit busyChanged();
    if (m_answered) {
        wipe(bytes);
        co_return;
    }
    if (failed || bytes.isEmpty()) {
        setProblem(failed ? QStringLiteral("Не удалось прочитать изображение из буфера обмена.")
                          : QStringLiteral("В буфере обмена нет изображения."));
        co_return;
    }
    QImage picture;
    QString problem = QString::fromUtf8(kTooLarge);
    if (bytes.size() <= kMaxPictureBytes) {
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer);
        problem.clear();
        picture = readPicture(reader, problem);
    }
    wipe(bytes);
    if (!offerPicture(std::move(picture)) && !problem.isEmpty())
        setProblem(problem);
}

} // namespace presentation
