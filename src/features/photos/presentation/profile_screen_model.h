#pragma once

// The profile page: the loaded profile, the name editor and the avatar changes, each run
// through the profile controller. Messages for a notice come back through `notice`.

#include "core/presentation/qr_reader.h"
#include "features/photos/avatars/avatar.h"
#include "features/photos/presentation/user_avatar_model.h"

#include <QImage>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <vector>

namespace core::state {
class Container;
}

namespace photos {

class ProfileController;

class ProfileScreenModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the navigator")
    // "loading", "failed" or "loaded".
    Q_PROPERTY(QString phase READ phase NOTIFY changed)
    Q_PROPERTY(QString failureText READ failureText NOTIFY changed)
    Q_PROPERTY(QString userId READ userId NOTIFY changed)
    Q_PROPERTY(QString nickname READ nickname NOTIFY changed)
    Q_PROPERTY(QString displayName READ displayName NOTIFY changed)
    Q_PROPERTY(QString avatarId READ avatarId NOTIFY changed)
    // dd.MM.yyyy in local time.
    Q_PROPERTY(QString registeredText READ registeredText NOTIFY changed)
    Q_PROPERTY(bool editing READ editing NOTIFY changed)
    Q_PROPERTY(bool saving READ saving NOTIFY changed)
    Q_PROPERTY(bool avatarBusy READ avatarBusy NOTIFY changed)
    Q_PROPERTY(QString editorText READ editorText NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(photos::AvatarImages *images READ images CONSTANT)
    // The normalised image the crop page shows while a new avatar is being chosen.
    Q_PROPERTY(QImage cropImage READ cropImage NOTIFY cropRequested)
    // Where the file dialog opens: the user's pictures, else the home folder.
    Q_PROPERTY(QUrl pictureFolder READ pictureFolder CONSTANT)

public:
    ProfileScreenModel(core::state::Container &container, QObject *parent = nullptr);
    ~ProfileScreenModel() override;

    QString phase() const { return m_phase; }
    QString failureText() const { return m_failureText; }
    QString userId() const;
    QString nickname() const;
    QString displayName() const;
    QString avatarId() const;
    QString registeredText() const;
    bool editing() const { return m_editing; }
    bool saving() const { return m_saving; }
    bool avatarBusy() const { return m_avatarBusy; }
    QString editorText() const { return m_editorText; }
    QString errorText() const { return m_errorText; }
    AvatarImages *images() const { return m_images.get(); }
    QImage cropImage() const { return m_cropImage; }
    static QUrl pictureFolder();

    Q_INVOKABLE void retry();
    Q_INVOKABLE void startEditing();
    Q_INVOKABLE void cancelEditing();
    Q_INVOKABLE void save(const QString &text);
    Q_INVOKABLE void deleteAvatar();
    // Decodes the avatar's bytes for the viewer off the window's thread: `avatarOpened` follows
    // once decoded; nothing when the bytes have not arrived or do not decode in time.
    Q_INVOKABLE void openAvatar();
    // The file dialog's answer (an empty URL: cancelled).
    Q_INVOKABLE void avatarFileChosen(const QUrl &file);
    // The crop page's answer: its zoom, its offset and its frame side, or a cancel.
    Q_INVOKABLE void cropChosen(double scale, double tx, double ty, double frame);
    Q_INVOKABLE void cropCancelled();

signals:
    void changed();
    void notice(const QString &message);
    void cropRequested();
    void avatarOpened(const QImage &image);
    // The change needs the file dialog; the page answers with avatarFileChosen.
    void fileDialogRequested();

private:
    QCoro::Task<void> doLoad();
    QCoro::Task<void> doSave(QString text);
    QCoro::Task<void> doDelete();
    QCoro::Task<void> doPicked(QString path);
    QCoro::Task<void> doCropped(AvatarCrop crop);
    void finishAvatar(const std::optional<QString> &message);
    void setPhase(QString phase, QString failure = {});

    core::state::Container &m_container;
    std::shared_ptr<ProfileController> m_controller;
    std::shared_ptr<AvatarImages> m_images;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    QString m_phase = QStringLiteral("loading");
    QString m_failureText;
    bool m_editing = false;
    bool m_saving = false;
    bool m_avatarBusy = false;
    QString m_editorText;
    QString m_errorText;
    std::optional<NormalizedAvatar> m_normalized;
    QImage m_cropImage;
    presentation::PictureDecoding m_opening;
};

} // namespace photos
