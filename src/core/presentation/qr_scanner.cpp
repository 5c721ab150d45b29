#include "qr_scanner.h"

#include "qr_codes.h"

#include <QVideoFrame>
#include <QVideoSink>

namespace presentation {

namespace {
// Reading a frame costs far more than a frame's time; a few tries a second find a code soon enough.
constexpr qint64 kFrameGapMs = 150;
} // namespace

QrScanner::QrScanner(QObject *parent)
    : QObject(parent)
{ }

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
    if (!text)
        return false;
    m_answered = true;
    emit detected(*text);
    return true;
}

} // namespace presentation
