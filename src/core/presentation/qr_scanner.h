#pragma once

// Reads QR codes from the camera's frames for the scanner page and answers with the first text
// read, once.

#include <QElapsedTimer>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QVideoSink>
#include <QtQml/qqmlregistration.h>

class QVideoFrame;

namespace presentation {

class QrScanner : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QVideoSink *videoSink READ videoSink WRITE setVideoSink NOTIFY videoSinkChanged)
    Q_PROPERTY(bool answered READ answered NOTIFY detected)

public:
    explicit QrScanner(QObject *parent = nullptr);

    QVideoSink *videoSink() const { return m_sink; }
    void setVideoSink(QVideoSink *sink);
    bool answered() const { return m_answered; }

    // One picture: answers when it holds a QR code with text and nothing was answered yet.
    Q_INVOKABLE bool offer(const QImage &picture);

signals:
    void videoSinkChanged();
    void detected(const QString &text);

private:
    void frame(const QVideoFrame &frame);

    QPointer<QVideoSink> m_sink;
    QElapsedTimer m_sinceLast;
    bool m_answered = false;
};

} // namespace presentation
