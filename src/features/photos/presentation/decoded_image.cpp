/*
 * Paints a QImage centred in a Qt Quick item at the largest size that keeps its proportions, and
 * asks for a repaint when the picture or the corner radius changes.
 */
#include "features/photos/presentation/decoded_image.h"

#include <QPainter>
#include <QPainterPath>

namespace photos {

DecodedImage::DecodedImage(QQuickItem *parent)
    : QQuickPaintedItem(parent)
{
    setAntialiasing(true);
}

void DecodedImage::setImage(const QImage &image)
{
    m_image = image;
    emit imageChanged();
    update();
}

void DecodedImage::setRadius(qreal radius)
{
    if (radius == m_radius)
        return;
    m_radius = radius;
    emit radiusChanged();
    update();
}

void DecodedImage::paint(QPainter *painter)
{
    if (m_image.isNull() || width() <= 0 || height() <= 0)
        return;
    // A 1280x960 picture in a 400x400 item becomes 400x300 at (0, 50).
    const QSizeF fitted = QSizeF(m_image.size()).scaled(size(), Qt::KeepAspectRatio);
    const QRectF target((width() - fitted.width()) / 2, (height() - fitted.height()) / 2,
        fitted.width(), fitted.height());
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    painter->setRenderHint(QPainter::Antialiasing);
    if (m_radius > 0) {
        // The clip follows the painted picture, not the item, so empty margins do not swallow the
        // rounding.
        QPainterPath rounded;
        rounded.addRoundedRect(target, m_radius, m_radius);
        painter->setClipPath(rounded);
    }
    painter->drawImage(target, m_image);
}

} // namespace photos
