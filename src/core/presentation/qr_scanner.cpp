/*
 * Takes pictures from a video sink, a file or the clipboard, or plain text, and emits the code's
 * text through detected(). Pictures meet in start(), which lets one reading run and holds at most
 * one more; read() runs the blocking QrReader on a worker thread and picks its result up after a
 * co_await. The state flags stay off the worker, which touches just the reader and its Reading, so
 * they need no lock. Once answer() sets m_answered, further offers are refused. Failures are
 * reported for the user's own input, not for camera frames.
 */
#include "qr_scanner.h"

#include "qr_codes.h"
#include "qr_reader.h"

#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QThread>
#include <QVideoFrame>
#include <QVideoSink>
#include <memory>
#include <qcoro/qcorothread.h>

namespace presentation {

namespace {
// Reading a frame costs far more than a frame's time; a few tries a second find a code soon enough.
constexpr qint64 kFrameGapMs = 150;

const char kNoCode[] = "На изображении не найден QR-код.";
const char kUnreadable[] = "Не удалось открыть изображение.";
const char kTooLarge[] = "Изображение слишком большое.";
// Shown when a reading hits its time limit (tooSlow), whatever the picture's size.
const char kTooComplex[] = "Изображение слишком сложное. Обрежьте его до QR-кода.";
const char kReaderFailed[] = "Не удалось распознать изображение. Повторите попытку.";

struct Reading
{
    QrReading::Outcome outcome = QrReading::Outcome::none;
    QString text;
    // Why the picture could not be decoded.
    QString problem;
};

void wipe(QByteArray &bytes)
{
    // Zeroed first, since clear() merely lets go of the memory with its contents still in it.
    bytes.fill('\0');
    bytes.clear();
}
// On the worker: the picture goes to the reader process as it came, a file's bytes read here,
// and is decoded there, within the reading's time limit. What the reading came to is said here.
Reading readOnWorker(QrReader &reader, QImage picture, const QString &path, QByteArray bytes)
{
    Reading reading;
    QrReading read;
    if (!picture.isNull()) {
        read = reader.read(picture, kQrReadLimitMs);
        // The code may carry a secret: its pixels go as soon as it is read.
        if (picture.isDetached())
            picture.fill(0);
    } else {
        if (!path.isEmpty()) {
            // One byte past the limit is asked for, so a file that grew after offerFile() checked
            // it arrives as too long instead of cut to an acceptable size. A file that does not
            // open leaves the bytes empty, and readEncoded() settles the outcome.
            QFile file(path);
            if (file.open(QIODevice::ReadOnly))
                bytes = file.read(QrScanner::kMaxPictureBytes + 1);
        }
        read = reader.readEncoded(std::move(bytes), kQrReadLimitMs);
    }
    // Just these two outcomes get their wording here; read() words tooSlow, failed and none.
    if (read.outcome == QrReading::Outcome::unreadable)
        reading.problem = QString::fromUtf8(kUnreadable);
    else if (read.outcome == QrReading::Outcome::tooLarge)
        reading.problem = QString::fromUtf8(kTooLarge);
    reading.outcome = read.outcome;
    reading.text = std::move(read.text);
    return reading;
}

QrScanner::ClipboardReader &clipboardReader()
{
    static QrScanner::ClipboardReader reader;
    return reader;
}
} // namespace

// The reader is shared with the worker's closure, so a scanner destroyed in mid-reading leaves it
// alive until that thread is done.
QrScanner::QrScanner(QObject *parent)
    : QObject(parent)
    , m_reader(std::make_shared<QrReader>())
{ }

QrScanner::~QrScanner() = default;

void QrScanner::setClipboardReader(ClipboardReader reader)
{
    // One function serves every scanner, so this replaces it for all of them.
    clipboardReader() = std::move(reader);
}

void QrScanner::setVideoSink(QVideoSink *sink)
{
    if (m_sink == sink)
        return;
    // Without this the old sink would go on delivering frames next to the new one.
    if (m_sink)
        disconnect(m_sink, nullptr, this, nullptr);
    m_sink = sink;
    if (m_sink)
        connect(m_sink, &QVideoSink::videoFrameChanged, this, &QrScanner::frame);
    emit videoSinkChanged();
}

// The gap counts from the end of the last reading: after one of 400 ms that began at 0, the next
// frame is taken from 550 ms on. Before the first reading the timer is invalid and does not hold a
// frame back. The checks come ahead of toImage(), so dropped frames are not converted.
void QrScanner::frame(const QVideoFrame &frame)
{
    // Frames that come while one is read are dropped: they never queue up.
    if (m_answered || m_reading || (m_sinceLast.isValid() && m_sinceLast.elapsed() < kFrameGapMs))
        return;
    offer(frame.toImage());
}

bool QrScanner::offer(const QImage &picture)
{
    if (m_answered || m_reading || picture.isNull())
        return false;
    Source source;
    source.picture = picture;
    return start(std::move(source));
}

bool QrScanner::offerFile(const QUrl &file)
{
    // Tests m_busy, not m_reading: a camera frame being read does not turn the user's file away,
    // start() queues it.
    if (m_answered || m_busy)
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
    Source source;
    source.path = path;
    source.fromUser = true;
    return start(std::move(source));
}

void QrScanner::offerClipboard()
{
    if (m_answered || m_busy)
        return;
    readClipboard();
}

bool QrScanner::offerText(const QString &text)
{
    // A running reading does not matter here: pasted text may answer first, and the reading then
    // finds m_answered set.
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

bool QrScanner::start(Source source)
{
    if (m_reading) {
        // A camera frame is being read; the user's picture goes next.
        if (!source.fromUser || m_readingForUser)
            return false;
        m_pending = std::move(source);
        updateBusy();
        return true;
    }
    // The coroutine runs at once up to its co_await, so m_reading is already set when start()
    // returns.
    read(std::move(source));
    return true;
}

QCoro::Task<void> QrScanner::read(Source source)
{
    QPointer guard(this);
    const bool fromUser = source.fromUser;
    m_reading = true;
    m_readingForUser = fromUser;
    updateBusy();
    auto reading = std::make_shared<Reading>();
    // The worker ends within the reader's time limit.
    std::unique_ptr<QThread> worker(QThread::create(
        [reading, reader = m_reader, picture = std::move(source.picture),
            path = std::move(source.path), bytes = std::move(source.bytes)]() mutable {
            *reading = readOnWorker(*reader, std::move(picture), path, std::move(bytes));
        }));
    worker->start();
    co_await qCoro(worker.get()).waitForFinished();
    // The scanner may have gone during the wait; no member may be touched before this check.
    if (!guard)
        co_return;
    m_reading = false;
    m_readingForUser = false;
    m_sinceLast.start();
    updateBusy();
    if (reading->outcome == QrReading::Outcome::found && answer(reading->text)) {
        updateBusy();
        co_return;
    }
    if (fromUser && !m_answered) {
        if (!reading->problem.isEmpty())
            setProblem(reading->problem);
        else if (reading->outcome == QrReading::Outcome::tooSlow)
            setProblem(QString::fromUtf8(kTooComplex));
        else if (reading->outcome == QrReading::Outcome::failed)
            setProblem(QString::fromUtf8(kReaderFailed));
        else
            setProblem(QString::fromUtf8(kNoCode));
    }
    if (!m_pending)
        co_return;
    // Busy stays true from the waiting picture to its reading, so no busyChanged is emitted
    // between them.
    auto next = std::move(*m_pending);
    m_pending.reset();
    if (m_answered)
        updateBusy();
    else
        read(std::move(next));
}

bool QrScanner::answer(const QString &text)
{
    if (m_answered)
        return false;
    // Set before the signal, so a slot that calls back into the scanner finds it answered.
    m_answered = true;
    m_pending.reset();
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

void QrScanner::updateBusy()
{
    // A camera frame's reading is left out: m_reading alone does not make the scanner busy.
    const bool busy = m_fetching || m_readingForUser || m_pending.has_value();
    if (m_busy == busy)
        return;
    m_busy = busy;
    emit busyChanged();
}

QCoro::Task<void> QrScanner::readClipboard()
{
    QPointer guard(this);
    m_fetching = true;
    updateBusy();
    ClipboardContent content;
    bool failed = false;
    try {
        // A copy, kept through the co_await, so setClipboardReader() can replace the stored
        // function meanwhile.
        const auto read = clipboardReader();
        if (!read)
            throw std::runtime_error("no clipboard here");
        content = co_await read();
    } catch (...) {
        // Only noted here, as the problem can be set only once the guard shows the scanner still
        // exists.
        failed = true;
    }
    if (!guard) {
        wipe(content.picture);
        co_return;
    }
    m_fetching = false;
    updateBusy();
    // A frame or pasted text may have answered during the fetch; the picture is then wiped unread.
    if (m_answered) {
        wipe(content.picture);
        co_return;
    }
    if (failed) {
        setProblem(QStringLiteral("Не удалось прочитать изображение из буфера обмена."));
        co_return;
    }
    if (!content.picture.isEmpty()) {
        if (content.picture.size() > kMaxPictureBytes) {
            wipe(content.picture);
            setProblem(QString::fromUtf8(kTooLarge));
            co_return;
        }
        // The bytes go to the worker, which wipes them once decoded.
        Source source;
        source.bytes = std::move(content.picture);
        source.fromUser = true;
        start(std::move(source));
        co_return;
    }
    // The code's text copied on the other device reads as if pasted into the field.
    if (!content.text.trimmed().isEmpty()) {
        offerText(content.text);
        co_return;
    }
    setProblem(QStringLiteral("В буфере обмена нет изображения."));
}

} // namespace presentation
