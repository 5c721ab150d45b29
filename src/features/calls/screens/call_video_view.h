#pragma once

// Draws the newest frame of one call video stream: whole inside the item on black, mirrored on
// request, scaled without smoothing. A stream with no video track cannot be shown.

#include <QPointer>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

namespace calls {

class CallVideoStream;

class CallVideoView : public QQuickPaintedItem
{
    Q_OBJECT
    QML_ELEMENT
    // A CallVideoStream; borrowed from whoever holds it.
    Q_PROPERTY(QObject *stream READ stream WRITE setStream NOTIFY streamChanged)
    Q_PROPERTY(bool mirror READ mirror WRITE setMirror NOTIFY mirrorChanged)
    // "none", "ready" or "failed".
    Q_PROPERTY(QString status READ status NOTIFY statusChanged)
    Q_PROPERTY(bool hasFrame READ hasFrame NOTIFY statusChanged)

public:
    explicit CallVideoView(QQuickItem *parent = nullptr);

    QObject *stream() const;
    void setStream(QObject *stream);
    bool mirror() const { return m_mirror; }
    void setMirror(bool mirror);
    QString status() const;
    bool hasFrame() const { return m_hasFrame; }

    void paint(QPainter *painter) override;

signals:
    void streamChanged();
    void mirrorChanged();
    void statusChanged();

private:
    void frameArrived();

    QPointer<CallVideoStream> m_stream;
    QMetaObject::Connection m_frames;
    bool m_mirror = false;
    bool m_bound = false;
    bool m_failed = false;
    bool m_hasFrame = false;
};

} // namespace calls
