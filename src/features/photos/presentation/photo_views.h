#pragma once

// The view-models of chat photos: the thumbnail in a bubble, the full-screen viewer, and the
// bubble's photo area that waits for the account's photo runtime. Decrypted bytes live only while
// shown: they are wiped when the photo becomes unavailable, the runtime closes or the view goes.

#include "core/presentation/qr_reader.h"
#include "features/photos/domain/photo_descriptor.h"

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <vector>

namespace core::state {
class Container;
class Subscription;
} // namespace core::state

namespace photos {

class PhotoRuntime;
class PhotoRuntimeHolder;
class PhotoViewerModel;

// Whether the photo's message still exists; none counts as yes. A failure counts as no.
using PhotoAvailability = std::function<QCoro::Task<std::optional<bool>>()>;

// The bubble's photo: its size label before download, a retry after a failure, and the
// decoded thumbnail (longer side at most 320, never larger than the photo), decoded by the shared
// reader off the window's thread.
class PhotoThumbnailModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the chat screen")
    // "loading", "download", "failed", "ready" or "unavailable".
    Q_PROPERTY(QString state READ state NOTIFY changed)
    Q_PROPERTY(QString sizeLabel READ sizeLabel CONSTANT)
    Q_PROPERTY(qreal displayWidth READ displayWidth CONSTANT)
    Q_PROPERTY(qreal displayHeight READ displayHeight CONSTANT)
    Q_PROPERTY(QImage image READ image NOTIFY changed)
    // Ready, its picture still being decoded.
    Q_PROPERTY(bool decoding READ decoding NOTIFY changed)
    Q_PROPERTY(bool runtimeClosed READ runtimeClosed NOTIFY changed)
    // In selection mode a tap selects the message instead.
    Q_PROPERTY(bool tapOverride READ tapOverride WRITE setTapOverride NOTIFY changed)
    Q_PROPERTY(qreal pixelRatio READ pixelRatio WRITE setPixelRatio NOTIFY changed)

public:
    PhotoThumbnailModel(PhotoDescriptor descriptor, std::shared_ptr<PhotoRuntime> runtime,
        PhotoAvailability available, QObject *parent = nullptr);
    ~PhotoThumbnailModel() override;

    QString state() const;
    QString sizeLabel() const;
    qreal displayWidth() const;
    qreal displayHeight() const;
    QImage image() const { return m_image; }
    bool decoding() const { return m_decoding.pending(); }
    bool runtimeClosed() const;
    bool tapOverride() const { return m_tapOverride; }
    void setTapOverride(bool value);
    qreal pixelRatio() const { return m_pixelRatio; }
    void setPixelRatio(qreal value);
    bool hasBytes() const { return m_bytes.has_value(); }
    const PhotoDescriptor &descriptor() const { return m_descriptor; }
    const std::shared_ptr<PhotoRuntime> &runtime() const { return m_runtime; }
    const PhotoAvailability &availability() const { return m_available; }

    Q_INVOKABLE void load(bool download = false);
    // Downloads, toggles the selection, or (the message still there) asks for the viewer.
    Q_INVOKABLE void tap();
    // The full-screen viewer of this photo, owned by the QML caller (who destroys it on close).
    Q_INVOKABLE photos::PhotoViewerModel *makeViewer();
    // The message was deleted.
    Q_INVOKABLE void remove();

signals:
    void changed();
    void viewerRequested();
    void selectionToggled();

private:
    QCoro::Task<void> doLoad(bool download, std::uint64_t generation);
    QCoro::Task<bool> available();
    QCoro::Task<void> requestViewer();
    void clear(bool notify = true);
    void decode();

    PhotoDescriptor m_descriptor;
    std::shared_ptr<PhotoRuntime> m_runtime;
    PhotoAvailability m_available;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    std::optional<std::vector<std::uint8_t>> m_bytes;
    QImage m_image;
    presentation::PictureDecoding m_decoding;
    bool m_loading = false;
    bool m_failed = false;
    bool m_unavailable = false;
    bool m_tapOverride = false;
    qreal m_pixelRatio = 1;
    std::uint64_t m_generation = 0;
};

// The full-screen photo: loads with download, decodes it off the window's thread, re-checks every
// second that the message still exists, and saves to a file the user picks.
class PhotoViewerModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the chat screen")
    // "loading", "failed", "ready" or "removed".
    Q_PROPERTY(QString state READ state NOTIFY changed)
    Q_PROPERTY(QImage image READ image NOTIFY changed)
    // Ready, its picture still being decoded.
    Q_PROPERTY(bool decoding READ decoding NOTIFY changed)
    Q_PROPERTY(bool saving READ saving NOTIFY changed)
    Q_PROPERTY(bool canSave READ canSave NOTIFY changed)

public:
    PhotoViewerModel(PhotoDescriptor descriptor, std::shared_ptr<PhotoRuntime> runtime,
        PhotoAvailability available, QObject *parent = nullptr);
    ~PhotoViewerModel() override;

    QString state() const;
    QImage image() const { return m_image; }
    bool decoding() const { return m_decoding.pending(); }
    bool saving() const { return m_saving; }
    bool canSave() const;

    Q_INVOKABLE void load();
    Q_INVOKABLE void save();
    Q_INVOKABLE void remove();

signals:
    void changed();
    // The page closes for good.
    void removed();
    void notice(const QString &message);

private:
    QCoro::Task<void> doLoad();
    QCoro::Task<void> doSave();
    QCoro::Task<bool> available();
    QCoro::Task<void> poll();

    PhotoDescriptor m_descriptor;
    std::shared_ptr<PhotoRuntime> m_runtime;
    PhotoAvailability m_available;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    std::optional<std::vector<std::uint8_t>> m_bytes;
    QImage m_image;
    presentation::PictureDecoding m_decoding;
    bool m_failed = false;
    bool m_saving = false;
    bool m_checking = false;
    bool m_removed = false;
    QTimer m_timer;
};

// The bubble's photo area: a spinner while the runtime is being made, a retry when making it
// failed, and the thumbnail once it is open.
class PhotoMessageContentModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the chat screen")
    // "loading", "failed", "closed" or "ready".
    Q_PROPERTY(QString state READ state NOTIFY changed)
    Q_PROPERTY(photos::PhotoThumbnailModel *thumbnail READ thumbnail NOTIFY changed)

public:
    PhotoMessageContentModel(core::state::Container &container, PhotoDescriptor descriptor,
        PhotoAvailability available, QObject *parent = nullptr);
    ~PhotoMessageContentModel() override;

    QString state() const;
    PhotoThumbnailModel *thumbnail() const { return m_thumbnail; }

    // Makes the runtime anew after a failure.
    Q_INVOKABLE void retry();

signals:
    void changed();

private:
    void follow();

    core::state::Container &m_container;
    PhotoDescriptor m_descriptor;
    PhotoAvailability m_available;
    std::unique_ptr<core::state::Subscription> m_subscription;
    std::shared_ptr<PhotoRuntimeHolder> m_holder;
    QPointer<PhotoThumbnailModel> m_thumbnail;
};

// The save dialog's side of the process's save panel: it claims a request, asks the page to show
// the file dialog on the suggested file, and passes the answer on. A dialog that goes while asked
// cancels the choice.
class PhotoSaveDialogModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT

public:
    explicit PhotoSaveDialogModel(QObject *parent = nullptr);
    ~PhotoSaveDialogModel() override;

    // The file dialog's answer: a file URL or path, empty when cancelled.
    Q_INVOKABLE void chosen(const QString &location);

signals:
    // Show the file dialog on this file (a URL) in the pictures folder.
    void openRequested(const QString &file);

private:
    bool m_asked = false;
};

} // namespace photos
