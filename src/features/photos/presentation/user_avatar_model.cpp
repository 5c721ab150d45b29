/*
 * Takes an avatar from its id to a round picture on screen. A view model looks the bytes up in the
 * shared cache; on a miss it asks for a download, and a signal brings it back once the bytes are
 * stored. The header then gives a decoding size that covers the wanted square, the reader decodes
 * at that size, and the middle square is cut out and handed to the painting item. While there is
 * no picture, initials and two colours computed from the user's fields are kept ready as the
 * placeholder.
 */
#include "features/photos/presentation/user_avatar_model.h"

#include "core/diagnostics/global_diagnostics.h"
#include "features/photos/avatars/avatar_api.h"

#include <QBuffer>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

namespace photos {

namespace {

// Avatars in the cache passed the server check or the encoder; this bound only keeps a
// corrupted entry from costing more than the largest normalised image.
constexpr int kMaxSide = 1280;

// A hostile server's avatar may be built to take minutes to decode: the shared reader decodes
// it under the photos' limit.
constexpr int kDecodeLimitMs = 5000;

// The side to ask the reader for, so that the shorter side still covers `side`; the header was
// read when the avatar arrived, and reading it again costs no decoding.
int coveringSide(const std::vector<std::uint8_t> &bytes, int side)
{
    // fromRawData does not copy, so the caller's vector has to outlive the buffer and the reader;
    // all of them end with this call.
    QByteArray data = QByteArray::fromRawData(
        reinterpret_cast<const char *>(bytes.data()), static_cast<qsizetype>(bytes.size()));
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    const QSize full = reader.size();
    // Zero means there is nothing to decode, and updateImage answers it with the placeholder.
    if (!full.isValid() || full.width() < 1 || full.height() < 1 || full.width() > kMaxSide
        || full.height() > kMaxSide)
        return 0;
    // Only the longer and the shorter side matter from here on, so a quarter turn stored in the
    // file changes nothing.
    const qint64 longer = std::max(full.width(), full.height());
    const qint64 shorter = std::min(full.width(), full.height());
    // Rounded up so the shorter side never falls below `side`: for 400 by 300 at side 80 this
    // gives 107, and the shorter side becomes about 80.25. The min avoids asking for more than the
    // picture has: 50 by 50 at side 80 gives 50, and covering() enlarges it afterwards.
    return int(std::min<qint64>(longer, (qint64(side) * longer + shorter - 1) / shorter));
}

// The middle square of a decoded picture, at `side` pixels.
QImage covering(const QImage &image, int side)
{
    if (image.isNull())
        return {};
    const int square = std::min(image.width(), image.height());
    // The offsets centre the cut: a 107 by 80 picture loses 13 columns on the left and 14 on the
    // right, and no rows.
    return image.copy((image.width() - square) / 2, (image.height() - square) / 2, square, square)
        .scaled(side, side, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

// The parameters are taken by value because the coroutine outlives the call that starts it. The
// QPointer turns null if the store is destroyed during the download, while the shared pointer
// keeps the gateway alive until the end.
QCoro::Task<void> fetchAvatar(QPointer<AvatarImages> images, std::shared_ptr<AvatarGateway> gateway,
    QString avatarId, QString userId)
{
    std::optional<std::vector<std::uint8_t>> bytes;
    try {
        auto loaded = co_await gateway->load(userId.toStdString(), avatarId.toStdString());
        bytes = std::move(loaded);
    } catch (...) {
        // The views keep the placeholder.
    }
    if (images && bytes)
        images->put(avatarId, std::move(*bytes));
}

} // namespace

AvatarImages::AvatarImages(QObject *parent)
    : QObject(parent)
{ }

void AvatarImages::request(const QString &avatarId, const QString &userId)
{
    // Without a gateway source the request leaves no mark in m_asked, so the same pair can still
    // be fetched once a source has been set.
    if (avatarId.isEmpty() || !m_gateway || m_cache->get(avatarId.toStdString()))
        return;
    // The pair is recorded before the gateway is obtained, so several views asking during one
    // download start it once, and a source that throws or returns null uses up the attempt too.
    if (!m_asked.insert({avatarId, userId}).second)
        return;
    std::shared_ptr<AvatarGateway> gateway;
    try {
        gateway = m_gateway();
    } catch (...) {
        return;
    }
    if (gateway)
        core::detach(fetchAvatar(this, std::move(gateway), avatarId, userId));
}

std::optional<std::vector<std::uint8_t>> AvatarImages::bytes(const QString &avatarId)
{
    return m_cache->get(avatarId.toStdString());
}

void AvatarImages::put(const QString &avatarId, std::vector<std::uint8_t> bytes)
{
    // Stored before the signal, because the connected models read the cache from inside their
    // slot.
    m_cache->put(avatarId.toStdString(), std::move(bytes));
    emit arrived(avatarId);
}

UserAvatarModel::UserAvatarModel(QObject *parent)
    : QObject(parent)
{
    // Gives the colours and initials their values for an empty user before any property is set.
    updatePlaceholder();
}

void UserAvatarModel::setUserId(const QString &value)
{
    if (value == m_userId)
        return;
    m_userId = value;
    emit inputsChanged();
    updatePlaceholder();
}

void UserAvatarModel::setNickname(const QString &value)
{
    if (value == m_nickname)
        return;
    m_nickname = value;
    emit inputsChanged();
    updatePlaceholder();
}

void UserAvatarModel::setDisplayName(const QString &value)
{
    if (value == m_displayName)
        return;
    m_displayName = value;
    emit inputsChanged();
    updatePlaceholder();
}

void UserAvatarModel::setAvatarId(const QString &value)
{
    if (value == m_avatarId)
        return;
    m_avatarId = value;
    emit inputsChanged();
    updateImage();
}

void UserAvatarModel::setSize(qreal value)
{
    if (value == m_size)
        return;
    m_size = value;
    emit inputsChanged();
    updateImage();
}

void UserAvatarModel::setPixelRatio(qreal value)
{
    if (value == m_pixelRatio)
        return;
    m_pixelRatio = value;
    emit inputsChanged();
    updateImage();
}

void UserAvatarModel::setImages(AvatarImages *value)
{
    if (value == m_images)
        return;
    // Drops the link to the previous store, so its arrivals no longer cause decoding here.
    disconnect(m_arrived);
    m_images = value;
    if (value)
        m_arrived = connect(value, &AvatarImages::arrived, this, [this](const QString &id) {
            // The signal fires for whichever avatar arrives, so others are filtered out by id.
            if (id == m_avatarId)
                updateImage();
        });
    emit inputsChanged();
    updateImage();
}

void UserAvatarModel::updatePlaceholder()
{
    const auto colors = AvatarPlaceholder::colors(m_userId);
    m_top = QColor::fromRgba(colors.top);
    m_bottom = QColor::fromRgba(colors.bottom);
    m_initials = AvatarPlaceholder::initials(
        m_displayName.isEmpty() ? std::nullopt : std::optional<QString>(m_displayName), m_nickname);
    emit placeholderChanged();
}

// The picture shown stays while the next one is decoded; a failed decoding shows the
// placeholder.
void UserAvatarModel::updateImage()
{
    // Comes before any early exit, so a decoding begun for older inputs is dropped even when the
    // new ones lead to the placeholder.
    m_decoding.cancel();
    std::optional<std::vector<std::uint8_t>> bytes;
    int side = 0;
    if (!m_avatarId.isEmpty() && m_images && m_size > 0 && std::isfinite(m_size) && m_pixelRatio > 0
        && std::isfinite(m_pixelRatio)) {
        // Rounded up to whole pixels: size 40.2 at ratio 1.25 is 50.25 and gives 51. The bound is
        // checked while the value is still a double, since converting one too large for int is
        // undefined.
        const double wanted = std::ceil(m_pixelRatio * m_size);
        if (wanted <= kMaxSide) {
            side = static_cast<int>(wanted);
            bytes = m_images->bytes(m_avatarId);
            if (!bytes)
                m_images->request(m_avatarId, m_userId);
        }
    }
    // On a miss this is 0 and the placeholder shows for now; the store's arrival signal runs this
    // method again.
    const int asked = bytes ? coveringSide(*bytes, side) : 0;
    if (asked < 1) {
        showImage(QImage());
        return;
    }
    // The decoding goes on after this method returns, so it gets its own copy of the local bytes.
    QByteArray copy(reinterpret_cast<const char *>(bytes->data()), qsizetype(bytes->size()));
    m_decoding = presentation::decodePictureLater(std::move(copy), asked, kDecodeLimitMs, this,
        [this, side](presentation::DecodedPicture decoded) {
            showImage(decoded.outcome == presentation::DecodedPicture::Outcome::decoded
                    ? covering(decoded.pixels, side)
                    : QImage());
        });
}

void UserAvatarModel::showImage(QImage next)
{
    // Going from no picture to no picture is not a change, so no repaint is triggered.
    if (next.isNull() && m_image.isNull())
        return;
    m_image = std::move(next);
    emit imageChanged();
}

AvatarPicture::AvatarPicture(QQuickItem *parent)
    : QQuickPaintedItem(parent)
{
    setAntialiasing(true);
}

void AvatarPicture::setModel(UserAvatarModel *model)
{
    if (model == m_model)
        return;
    disconnect(m_changed);
    m_model = model;
    if (model)
        m_changed = connect(model, &UserAvatarModel::imageChanged, this, [this] { update(); });
    emit modelChanged();
    update();
}

void AvatarPicture::paint(QPainter *painter)
{
    // Nothing is painted without a picture, which leaves whatever lies beneath the item visible.
    if (!m_model || !m_model->hasImage())
        return;
    const QRectF square(0, 0, width(), height());
    QPainterPath circle;
    circle.addEllipse(square);
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    // The clip has to be set before drawing; it cuts the square picture to the ellipse that fills
    // the item.
    painter->setClipPath(circle);
    painter->drawImage(square, m_model->image());
}

} // namespace photos
