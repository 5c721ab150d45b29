/*
 * Paints the current frame of a bound stream, centred on black. setStream checks the object,
 * connects its frame signal and records whether it can be shown; a frame signal only asks for a
 * repaint, and paint then pulls whatever frame is current. The flags these two set feed status and
 * hasFrame, which share one change signal.
 */
#include "features/calls/screens/call_video_view.h"

#include "features/calls/controller/call_media.h"

#include <QPainter>

namespace calls {

CallVideoView::CallVideoView(QQuickItem *parent)
    : QQuickPaintedItem(parent)
{
    setFillColor(Qt::black);
    setOpaquePainting(true);
    setAntialiasing(false);
    setSmooth(false);
}

QObject *CallVideoView::stream() const
{
    return m_stream.data();
}

void CallVideoView::setStream(QObject *stream)
{
    auto *video = qobject_cast<CallVideoStream *>(stream);
    // m_bound tells a stream that died from one never set: both leave the pointer null, but after
    // a death setStream(nullptr) must still reset the state.
    if (video == m_stream && m_bound == bool(video))
        return;
    QObject::disconnect(m_frames);
    m_stream = video;
    // A new stream keeps the old picture's state until its own frame arrives: no spinner between.
    m_bound = video != nullptr;
    m_failed = video && video->trackCount() < 1;
    if (video && !m_failed) {
        m_frames
            = connect(video, &CallVideoStream::frameChanged, this, &CallVideoView::frameArrived);
        m_hasFrame = m_hasFrame || !video->currentFrame().isNull();
    } else {
        m_hasFrame = false;
    }
    emit streamChanged();
    emit statusChanged();
    update();
}

void CallVideoView::setMirror(bool mirror)
{
    if (mirror == m_mirror)
        return;
    m_mirror = mirror;
    emit mirrorChanged();
    update();
}

QString CallVideoView::status() const
{
    if (m_failed)
        return QStringLiteral("failed");
    return m_bound && m_stream ? QStringLiteral("ready") : QStringLiteral("none");
}

void CallVideoView::frameArrived()
{
    if (!m_hasFrame) {
        m_hasFrame = true;
        emit statusChanged();
    }
    update();
}

void CallVideoView::paint(QPainter *painter)
{
    if (!m_stream || m_failed)
        return;
    const QImage frame = m_stream->currentFrame();
    if (frame.isNull() || width() <= 0 || height() <= 0)
        return;
    // A 1280x720 frame in a 400x400 item becomes 400x225, placed 87.5 below the top.
    const QSizeF fitted = QSizeF(frame.size()).scaled(size(), Qt::KeepAspectRatio);
    const QRectF target((width() - fitted.width()) / 2, (height() - fitted.height()) / 2,
        fitted.width(), fitted.height());
    painter->setRenderHint(QPainter::SmoothPixmapTransform, false);
    if (m_mirror) {
        // Moving the origin to the right edge before flipping maps x to width - x, so the centred
        // target stays in place.
        painter->translate(width(), 0);
        painter->scale(-1, 1);
    }
    painter->drawImage(target, frame);
}

} // namespace calls
