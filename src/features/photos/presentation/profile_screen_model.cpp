/*
 * Backs the profile page: it loads the profile, edits the display name, and shows, replaces or
 * deletes the avatar. The public methods check and raise a busy flag, then start a coroutine that
 * works through the profile controller and reports back by signals. Replacing an avatar takes two
 * steps: a chosen file is normalised and offered for cropping, then either the crop is uploaded or
 * the choice is cancelled. m_avatarBusy stays raised across both steps until finishAvatar(). The
 * coroutines hold their own reference to the controller and test m_alive after waiting, since the
 * page may go meanwhile.
 */
#include "features/photos/presentation/profile_screen_model.h"

#include "core/diagnostics/global_diagnostics.h"
#include "core/state/container.h"
#include "features/photos/avatars/avatar_pipeline.h"
#include "features/photos/encoder/photo_encoder.h"
#include "features/photos/presentation/user_avatar_model.h"
#include "features/photos/profile/profile.h"
#include "features/photos/profile/profile_providers.h"

#include <QDateTime>
#include <QDir>
#include <QStandardPaths>

namespace photos {

namespace {

const char kCannotOpen[] = "Не удалось открыть изображение.";
// The longest side an avatar has.
constexpr int kViewerSide = 1280;

} // namespace

ProfileScreenModel::ProfileScreenModel(core::state::Container &container, QObject *parent)
    : QObject(parent)
    , m_container(container)
{
    // Without the shared cache the page still works: an empty one takes its place and openAvatar()
    // simply finds no bytes.
    try {
        m_images = container.read(avatarCacheProvider);
    } catch (...) {
        m_images = std::make_shared<AvatarImages>();
    }
    retry();
}

ProfileScreenModel::~ProfileScreenModel()
{
    *m_alive = false;
}

// The standard location may name a folder that was never created, so its existence is checked
// before the dialog is pointed at it.
QUrl ProfileScreenModel::pictureFolder()
{
    const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    return QUrl::fromLocalFile(QDir(pictures).exists() ? pictures : QDir::homePath());
}

QString ProfileScreenModel::userId() const
{
    // The conditional produces a temporary optional, kept alive by the const reference.
    // m_controller is set only after a successful load, so this getter and its siblings return
    // empty text until then.
    const auto &profile = m_controller ? m_controller->profile() : std::nullopt;
    return profile ? QString::fromStdString(profile->userId) : QString();
}

QString ProfileScreenModel::nickname() const
{
    const auto &profile = m_controller ? m_controller->profile() : std::nullopt;
    return profile ? QString::fromStdString(profile->nickname) : QString();
}

QString ProfileScreenModel::displayName() const
{
    const auto &profile = m_controller ? m_controller->profile() : std::nullopt;
    return profile && profile->displayName ? QString::fromStdString(*profile->displayName)
                                           : QString();
}

QString ProfileScreenModel::avatarId() const
{
    const auto &profile = m_controller ? m_controller->profile() : std::nullopt;
    return profile && profile->avatarId ? QString::fromStdString(*profile->avatarId) : QString();
}

QString ProfileScreenModel::registeredText() const
{
    const auto &profile = m_controller ? m_controller->profile() : std::nullopt;
    if (!profile)
        return {};
    // The stored microseconds are divided down to milliseconds. The day is taken after converting
    // to local time, as near midnight it can differ from the UTC day; day 5 of month 3 prints as
    // "05.03." before the year.
    const auto utc = QDateTime::fromMSecsSinceEpoch(
        profile->createdAt.microsecondsSinceEpoch() / 1000, Qt::UTC);
    const auto date = utc.toLocalTime().date();
    return QStringLiteral("%1.%2.%3")
        .arg(date.day(), 2, 10, QLatin1Char('0'))
        .arg(date.month(), 2, 10, QLatin1Char('0'))
        .arg(date.year());
}

// Phase and failure text change together under one signal, so the page does not see a new phase
// beside an old message.
void ProfileScreenModel::setPhase(QString phase, QString failure)
{
    m_phase = std::move(phase);
    m_failureText = std::move(failure);
    emit changed();
}

void ProfileScreenModel::retry()
{
    // A retry starts from a fresh controller.
    m_container.invalidate(profileControllerProvider);
    // With no controller the getters go empty, and saving, deleting and choosing an avatar are
    // refused until the new load succeeds.
    m_controller.reset();
    setPhase(QStringLiteral("loading"));
    core::detach(doLoad());
}

// The controller stays local until its load succeeds, so a failed one is never published to the
// getters.
QCoro::Task<void> ProfileScreenModel::doLoad()
{
    const auto alive = m_alive;
    std::shared_ptr<ProfileController> controller;
    QString failure;
    try {
        // Read inside the try, so an exception from making the controller leads to the "failed"
        // phase as well.
        controller = m_container.read(profileControllerProvider);
        co_await controller->load();
    } catch (const core::Failure &e) {
        failure = QString::fromStdString(e.message());
    } catch (...) {
        failure = QStringLiteral("Не удалось загрузить профиль.");
    }
    if (!*alive)
        co_return;
    if (!failure.isEmpty()) {
        setPhase(QStringLiteral("failed"), failure);
        co_return;
    }
    m_controller = std::move(controller);
    setPhase(QStringLiteral("loaded"));
}

void ProfileScreenModel::startEditing()
{
    m_editorText = displayName();
    m_errorText.clear();
    m_editing = true;
    emit changed();
}

// Refused while a save is running, because doSave() decides whether the editor closes.
void ProfileScreenModel::cancelEditing()
{
    if (m_saving)
        return;
    m_editing = false;
    m_errorText.clear();
    emit changed();
}

// The typed text is kept in m_editorText, so the editor still has it if the save fails.
void ProfileScreenModel::save(const QString &text)
{
    if (m_saving || !m_controller)
        return;
    m_saving = true;
    m_editorText = text;
    m_errorText.clear();
    emit changed();
    core::detach(doSave(text));
}

QCoro::Task<void> ProfileScreenModel::doSave(QString text)
{
    const auto alive = m_alive;
    // This reference keeps the controller alive through the wait, even if retry() drops
    // m_controller.
    const auto controller = m_controller;
    const auto answer = co_await controller->updateDisplayName(std::move(text));
    if (!*alive)
        co_return;
    m_saving = false;
    // The answer holds an error text, or nothing on success. An error leaves the editor open with
    // the text shown; success closes it and sends the notice.
    m_errorText = answer.value_or(QString());
    if (!answer)
        m_editing = false;
    emit changed();
    if (!answer)
        emit notice(QStringLiteral("Имя сохранено"));
}

// Shares m_avatarBusy with the upload path, so a deletion and a replacement cannot overlap.
void ProfileScreenModel::deleteAvatar()
{
    if (m_avatarBusy || !m_controller)
        return;
    m_avatarBusy = true;
    emit changed();
    core::detach(doDelete());
}

QCoro::Task<void> ProfileScreenModel::doDelete()
{
    const auto alive = m_alive;
    const auto controller = m_controller;
    const auto answer = co_await controller->deleteAvatar();
    if (*alive)
        finishAvatar(answer);
}

// Shows only bytes already in the image cache; without an avatar or cached bytes it does nothing.
// A picture that cannot be decoded emits no signal either.
void ProfileScreenModel::openAvatar()
{
    const auto id = avatarId();
    const auto bytes = id.isEmpty() || !m_images ? std::nullopt : m_images->bytes(id);
    if (!bytes)
        return;
    // The server's bytes may be built to decode for minutes: the shared reader decodes them
    // under the photos' limit.
    m_opening = presentation::decodePictureLater(
        QByteArray(reinterpret_cast<const char *>(bytes->data()), qsizetype(bytes->size())),
        kViewerSide, PhotoEncoder::kDecodeLimitMs, this,
        [this](presentation::DecodedPicture decoded) {
            if (decoded.outcome == presentation::DecodedPicture::Outcome::decoded)
                emit avatarOpened(decoded.pixels);
        });
}

// The busy flag raised here is not lowered when the file has been read: it also covers the time
// the user spends cropping.
void ProfileScreenModel::avatarFileChosen(const QUrl &file)
{
    if (m_avatarBusy || !m_controller || file.isEmpty())
        return;
    m_avatarBusy = true;
    emit changed();
    core::detach(doPicked(file.toLocalFile()));
}

// Reads and normalises the file, then stops at the crop step. An AvatarFailure supplies its own
// message and any other exception gets the general one; both end the operation through
// finishAvatar().
QCoro::Task<void> ProfileScreenModel::doPicked(QString path)
{
    const auto alive = m_alive;
    std::optional<QString> message;
    std::optional<NormalizedAvatar> normalized;
    try {
        auto bytes = GalleryAvatarPicker::readFile(path);
        auto result = co_await normalizeAvatar(std::move(bytes));
        normalized = std::move(result);
    } catch (const AvatarFailure &failure) {
        message = QString::fromStdString(failure.message());
    } catch (...) {
        message = QString::fromUtf8(kCannotOpen);
    }
    if (!*alive)
        co_return;
    if (!normalized) {
        finishAvatar(message);
        co_return;
    }
    // The picture moves to m_cropImage for the crop page, and m_normalized keeps the encoded bytes
    // and dimensions for the upload.
    m_cropImage = std::move(normalized->picture);
    normalized->picture = QImage();
    m_normalized = std::move(normalized);
    emit cropRequested();
}

void ProfileScreenModel::cropChosen(double scale, double tx, double ty, double frame)
{
    if (!m_normalized || !m_controller)
        return;
    // The crop is computed before the coroutine starts, as doCropped() resets m_normalized and its
    // dimensions. QCoro tasks run at once up to their first suspension, so a repeated call finds
    // m_normalized empty and returns.
    const auto crop = avatarCropOf(scale, tx, ty, m_normalized->width, m_normalized->height, frame);
    core::detach(doCropped(crop));
}

// Discards the prepared picture and lowers the busy flag without a notice.
void ProfileScreenModel::cropCancelled()
{
    m_normalized.reset();
    m_cropImage = {};
    finishAvatar(std::nullopt);
}

QCoro::Task<void> ProfileScreenModel::doCropped(AvatarCrop crop)
{
    const auto alive = m_alive;
    const auto controller = m_controller;
    // The bytes are moved out before the reset destroys their holder; the local then feeds the
    // upload.
    auto normalized = std::move(m_normalized->bytes);
    m_normalized.reset();
    m_cropImage = {};
    const auto answer = co_await controller->updateAvatar(std::move(normalized), crop);
    if (*alive)
        finishAvatar(answer);
}

// The common end of deleting, uploading, cancelling and failing to open a file. The flag is
// lowered before the notice goes out, so a handler may start a new avatar operation.
void ProfileScreenModel::finishAvatar(const std::optional<QString> &message)
{
    m_avatarBusy = false;
    emit changed();
    if (message)
        emit notice(*message);
}

} // namespace photos
