#pragma once

// The avatar view's state: the placeholder's initials and colours, and the avatar picture decoded
// from the account's avatar cache at the pixel size the view needs, by the shared reader off the
// window's thread.

#include "core/presentation/qr_reader.h"
#include "features/photos/avatars/avatar.h"

#include <QColor>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QQuickPaintedItem>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <memory>
#include <set>

namespace photos {

class AvatarGateway;

// The active account's avatar cache as the views see it: they look bytes up by avatar id and
// learn when an avatar arrives.
class AvatarImages : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the account's scope")

public:
    // The account's avatar client, asked at each fetch (it may be rebuilt meanwhile).
    using GatewaySource = std::function<std::shared_ptr<AvatarGateway>()>;

    explicit AvatarImages(QObject *parent = nullptr);

    std::optional<std::vector<std::uint8_t>> bytes(const QString &avatarId);
    void put(const QString &avatarId, std::vector<std::uint8_t> bytes);
    AvatarCache &cache() { return *m_cache; }
    const std::shared_ptr<AvatarCache> &sharedCache() const { return m_cache; }

    void setGateway(GatewaySource source) { m_gateway = std::move(source); }
    // On a cache miss: one fetch per (avatar id, user id), shared by every view that asks; its
    // bytes arrive through `put`. A fetch that failed or found nothing is not repeated for
    // this account.
    void request(const QString &avatarId, const QString &userId);

signals:
    void arrived(const QString &avatarId);

private:
    std::shared_ptr<AvatarCache> m_cache = std::make_shared<AvatarCache>();
    GatewaySource m_gateway;
    std::set<std::pair<QString, QString>> m_asked;
};

class UserAvatarModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString userId READ userId WRITE setUserId NOTIFY inputsChanged)
    Q_PROPERTY(QString nickname READ nickname WRITE setNickname NOTIFY inputsChanged)
    // Empty means none.
    Q_PROPERTY(QString displayName READ displayName WRITE setDisplayName NOTIFY inputsChanged)
    Q_PROPERTY(QString avatarId READ avatarId WRITE setAvatarId NOTIFY inputsChanged)
    Q_PROPERTY(qreal size READ size WRITE setSize NOTIFY inputsChanged)
    Q_PROPERTY(qreal pixelRatio READ pixelRatio WRITE setPixelRatio NOTIFY inputsChanged)
    Q_PROPERTY(photos::AvatarImages *images READ images WRITE setImages NOTIFY inputsChanged)
    Q_PROPERTY(QString initials READ initials NOTIFY placeholderChanged)
    Q_PROPERTY(QColor topColor READ topColor NOTIFY placeholderChanged)
    Q_PROPERTY(QColor bottomColor READ bottomColor NOTIFY placeholderChanged)
    Q_PROPERTY(bool hasImage READ hasImage NOTIFY imageChanged)

public:
    explicit UserAvatarModel(QObject *parent = nullptr);

    QString userId() const { return m_userId; }
    QString nickname() const { return m_nickname; }
    QString displayName() const { return m_displayName; }
    QString avatarId() const { return m_avatarId; }
    qreal size() const { return m_size; }
    qreal pixelRatio() const { return m_pixelRatio; }
    AvatarImages *images() const { return m_images; }
    void setUserId(const QString &value);
    void setNickname(const QString &value);
    void setDisplayName(const QString &value);
    void setAvatarId(const QString &value);
    void setSize(qreal value);
    void setPixelRatio(qreal value);
    void setImages(AvatarImages *value);

    QString initials() const { return m_initials; }
    QColor topColor() const { return m_top; }
    QColor bottomColor() const { return m_bottom; }
    bool hasImage() const { return !m_image.isNull(); }
    // The next picture is being decoded; the one shown stays meanwhile.
    bool decoding() const { return m_decoding.pending(); }
    // Square, ceil(pixel ratio × size) pixels a side, scaled to cover.
    const QImage &image() const { return m_image; }

signals:
    void inputsChanged();
    void placeholderChanged();
    void imageChanged();

private:
    void updatePlaceholder();
    void updateImage();
    void showImage(QImage next);

    QString m_userId, m_nickname, m_displayName, m_avatarId;
    qreal m_size = 40;
    qreal m_pixelRatio = 1;
    QPointer<AvatarImages> m_images;
    QMetaObject::Connection m_arrived;
    QString m_initials = QStringLiteral("?");
    QColor m_top, m_bottom;
    QImage m_image;
    presentation::PictureDecoding m_decoding;
};

// The decoded avatar clipped to a circle.
class AvatarPicture : public QQuickPaintedItem
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(photos::UserAvatarModel *model READ model WRITE setModel NOTIFY modelChanged)

public:
    explicit AvatarPicture(QQuickItem *parent = nullptr);
    UserAvatarModel *model() const { return m_model; }
    void setModel(UserAvatarModel *model);
    void paint(QPainter *painter) override;

signals:
    void modelChanged();

private:
    QPointer<UserAvatarModel> m_model;
    QMetaObject::Connection m_changed;
};

} // namespace photos
