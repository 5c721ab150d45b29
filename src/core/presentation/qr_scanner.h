#pragma once

// Reads a QR code for the scanner page and answers with the first text read, once: from the
// camera's frames, from a picture file or the clipboard's picture (a screenshot or photo of the
// code), or as the code's text pasted by the user or held by the clipboard. Pictures are decoded
// and read in a reader process stopped at the time limit, one at a time, handed to it from a
// worker thread; the interface's thread only waits. One reader process serves all of a scanner's
// pictures, so that a camera's frames do not start one each.

#include "qr_reader_wire.h"

#include <QElapsedTimer>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QVideoSink>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class QVideoFrame;

namespace presentation {

class QrReader;

class QrScanner : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QVideoSink *videoSink READ videoSink WRITE setVideoSink NOTIFY videoSinkChanged)
    Q_PROPERTY(bool answered READ answered NOTIFY detected)
    // Why the last picture or text offered by the user gave no answer; empty otherwise.
    Q_PROPERTY(QString problem READ problem NOTIFY problemChanged)
    // The clipboard is being fetched or a picture the user offered is being read.
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)

public:
    // A picture file or clipboard picture larger than this is refused before it is decoded.
    static constexpr qint64 kMaxPictureBytes = kMaxQrPictureBytes;
    static constexpr qint64 kMaxPicturePixels = kMaxQrPicturePixels;
    // Longer than any QR code's text.
    static constexpr qsizetype kMaxTextLength = 7'089;
    // What the clipboard holds: a picture as encoded image bytes, else a text (the code's text
    // copied on the other device); both empty when it holds neither.
    struct ClipboardContent
    {
        QByteArray picture;
        QString text;
    };
    // Throws when the clipboard cannot be read. The program installs the host's; without one the
    // clipboard is unread.
    using ClipboardReader = std::function<QCoro::Task<ClipboardContent>()>;
    static void setClipboardReader(ClipboardReader reader);

    explicit QrScanner(QObject *parent = nullptr);
    ~QrScanner() override;

    QVideoSink *videoSink() const { return m_sink; }
    void setVideoSink(QVideoSink *sink);
    bool answered() const { return m_answered; }
    QString problem() const { return m_problem; }
    bool busy() const { return m_busy; }

    // One picture, read as a camera frame is: answers later when it holds a QR code with text.
    // False when it was not taken (answered, or a picture is being read).
    Q_INVOKABLE bool offer(const QImage &picture);
    // A picture file the user chose; answers or sets the problem later. False when not taken.
    Q_INVOKABLE bool offerFile(const QUrl &file);
    // The picture or, without one, the text on the clipboard; answers later.
    Q_INVOKABLE void offerClipboard();
    // The code's text as the user pasted it.
    Q_INVOKABLE bool offerText(const QString &text);
    // The user is trying again (typing the code's text): the last problem no longer applies.
    Q_INVOKABLE void clearProblem() { setProblem({}); }

signals:
    void videoSinkChanged();
    void detected(const QString &text);
    void problemChanged();
    void busyChanged();

private:
    // A picture to read: decoded already (a frame), or a file or encoded bytes to decode.
    struct Source
    {
        QImage picture;
        QString path;
        QByteArray bytes;
        // Offered by the user: what it came to is said on the page.
        bool fromUser = false;
    };

    void frame(const QVideoFrame &frame);
    bool start(Source source);
    QCoro::Task<void> read(Source source);
    bool answer(const QString &text);
    void setProblem(const QString &problem);
    void updateBusy();
    QCoro::Task<void> readClipboard();

    // Shared with the worker reading now: a scanner closed meanwhile stops it once that ends.
    std::shared_ptr<QrReader> m_reader;
    QPointer<QVideoSink> m_sink;
    QElapsedTimer m_sinceLast;
    QString m_problem;
    // The user's picture offered while a camera frame was being read: read next.
    std::optional<Source> m_pending;
    bool m_answered = false;
    bool m_fetching = false;
    bool m_reading = false;
    bool m_readingForUser = false;
    bool m_busy = false;
};

} // namespace presentation
