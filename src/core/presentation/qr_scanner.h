#pragma once

// Reads a QR code for the scanner page and answers with the first text read, once: from the
// camera's frames, from a picture file or the clipboard's picture (a screenshot or photo of the
// code), or as the code's text pasted by the user.

#include <QElapsedTimer>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QVideoSink>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <qcoro/qcorotask.h>

class QVideoFrame;

namespace presentation {

class QrScanner : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QVideoSink *videoSink READ videoSink WRITE setVideoSink NOTIFY videoSinkChanged)
    Q_PROPERTY(bool answered READ answered NOTIFY detected)
    // Why the last picture or text offered by the user gave no answer; empty otherwise.
    Q_PROPERTY(QString problem READ problem NOTIFY problemChanged)
    // The clipboard's picture is being fetched.
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)

public:
    // A picture file or clipboard picture larger than this is refused before it is decoded.
    static constexpr qint64 kMaxPictureBytes = 31'457'280;
    static constexpr qint64 kMaxPicturePixels = 40'000'000;
    // Longer than any QR code's text.
    static constexpr qsizetype kMaxTextLength = 7'089;
    // The clipboard's picture as encoded image bytes, empty when it holds none; throws when it
    // cannot be read. The program installs the host's; without one the clipboard is unread.
    using ClipboardReader = std::function<QCoro::Task<QByteArray>()>;
    static void setClipboardReader(ClipboardReader reader);

    explicit QrScanner(QObject *parent = nullptr);

    QVideoSink *videoSink() const { return m_sink; }
    void setVideoSink(QVideoSink *sink);
    bool answered() const { return m_answered; }
    QString problem() const { return m_problem; }
    bool busy() const { return m_busy; }

    // One picture: answers when it holds a QR code with text and nothing was answered yet.
    Q_INVOKABLE bool offer(const QImage &picture);
    // A picture file the user chose.
    Q_INVOKABLE bool offerFile(const QUrl &file);
    // The picture on the clipboard; answers later.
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
    void frame(const QVideoFrame &frame);
    bool offerPicture(QImage picture);
    bool answer(const QString &text);
    void setProblem(const QString &problem);
    QCoro::Task<void> readClipboard();

    QPointer<QVideoSink> m_sink;
    QElapsedTimer m_sinceLast;
    QString m_problem;
    bool m_answered = false;
    bool m_busy = false;
};

} // namespace presentation
