/*
 * Brings photo bytes into memory from chosen files or from the host's clipboard.
 * ChatPhotoPicker::pick awaits the selection, reads the files one after another and checks between
 * the steps that the app is still active; a failure while reading wipes the buffers collected so
 * far before it is passed on. PhotoClipboard::read asks a host channel for an image and tells "no
 * image" from a refused read. Callers own the returned buffers and can clear them with wipeAll.
 */
#include "features/photos/application/photo_picking.h"

#include "core/channels/host_channel.h"
#include "features/photos/domain/photo_failure.h"

#include <QFile>
#include <sodium.h>

namespace photos {

namespace {

const char kLocked[] = "Приложение заблокировано. Введите PIN.";

// A missing callback counts as inactive, so a caller that passes none gets the locked message.
void checkActive(const std::function<bool()> &active)
{
    if (!active || !active())
        throw PhotoFailure(kLocked);
}

// sodium_memzero is not optimised away as a plain memset before release could be.
void wipeBytes(PhotoBytes &bytes)
{
    if (!bytes.empty())
        sodium_memzero(bytes.data(), bytes.size());
}

QString pickerMessage(const QString &code, PhotoSource source)
{
    if (code == "photo_temporary_cleanup_failed" || code == "temporary_file_cleanup_failed"
        || code == "create_error")
        return QStringLiteral("Не удалось подготовить фото на устройстве. Повторите позже или "
                              "перезапустите приложение.");
    return source == PhotoSource::Camera
        ? QStringLiteral("Не удалось сделать фото. Проверьте разрешение на камеру.")
        : QStringLiteral("Не удалось выбрать фотографии. Проверьте доступ к галерее.");
}

// Nothing is copied aside on this platform, so there is nothing to remove.
QCoro::Task<void> removeTemporaryCopies()
{
    co_return;
}

} // namespace

// Overwrites the contents only; the buffers keep their number and sizes.
void wipeAll(std::vector<PhotoBytes> &buffers)
{
    for (auto &bytes : buffers)
        wipeBytes(bytes);
}

ChatPhotoPicker::ChatPhotoPicker(Select select)
    : m_select(std::move(select))
{ }

QCoro::Task<std::vector<PhotoBytes>> ChatPhotoPicker::pick(
    std::function<bool()> active, PhotoSource source)
{
    checkActive(active);
    if (source == PhotoSource::Camera)
        throw PhotoFailure("Съёмка фото доступна на Android и iOS.");
    QStringList files;
    std::optional<QString> pickerCode;
    try {
        // The copy lives in the coroutine frame, so the function stays valid even if the picker
        // goes away while the dialog is open.
        auto select = m_select;
        auto chosen = co_await select();
        files = std::move(chosen);
    } catch (const PickerError &error) {
        pickerCode = error.code;
    }
    if (pickerCode)
        throw PhotoFailure(pickerMessage(*pickerCode, source).toStdString());

    std::vector<PhotoBytes> result;
    std::exception_ptr failure;
    bool cleaned = false;
    try {
        // The app may have been locked while the dialog was open, so the check is repeated before
        // a file is touched.
        checkActive(active);
        if (files.size() > kMaxFiles)
            throw PhotoFailure("Выберите не больше 10 фотографий.");
        for (const auto &path : files) {
            checkActive(active);
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly))
                throw PhotoFailure("Не удалось выбрать фотографии. Проверьте доступ к галерее.");
            // Tested before reading, so an oversized file is refused without loading it.
            if (file.size() > kMaxFileBytes)
                throw PhotoFailure("Выберите фотографии размером до 30 МБ каждая.");
            checkActive(active);
            // One byte past the limit tells a file that grew since its size was read.
            const QByteArray data = file.read(kMaxFileBytes + 1);
            // Stored before the checks that follow, so that a failure there finds these bytes in
            // result and wipes them.
            result.emplace_back(data.begin(), data.end());
            checkActive(active);
            if (data.size() > kMaxFileBytes)
                throw PhotoFailure("Фотография слишком большая.");
        }
        // Set before the wait: if the clean-up itself fails, it is not tried a second time below.
        cleaned = true;
        co_await removeTemporaryCopies();
        checkActive(active);
    } catch (...) {
        // Kept for later because co_await is not allowed inside a catch block and the clean-up has
        // to be awaited.
        failure = std::current_exception();
    }
    if (failure) {
        if (!cleaned)
            co_await removeTemporaryCopies();
        wipeAll(result);
        std::rethrow_exception(failure);
    }
    co_return result;
}

PhotoClipboard::PhotoClipboard(std::shared_ptr<core::HostMessenger> messenger)
    : m_messenger(std::move(messenger))
{ }

QCoro::Task<std::optional<PhotoBytes>> PhotoClipboard::read()
{
    const core::HostChannel channel(m_messenger, QStringLiteral("zemaro/photo_clipboard"));
    QVariant answer;
    // Three cases: empty when the host answered, false when the channel was unserved, true when
    // the call failed otherwise. Only the last is an error to the user; an unserved channel reads
    // as no image.
    std::optional<bool> refused;
    try {
        auto value = co_await channel.invoke(QStringLiteral("readImage"));
        answer = std::move(value);
    } catch (const core::ChannelException &error) {
        refused = !error.unserved();
    }
    if (refused && *refused)
        throw PhotoFailure("Не удалось прочитать изображение из буфера обмена.");
    if (refused || !answer.isValid() || answer.isNull())
        co_return std::nullopt;
    QByteArray bytes = answer.toByteArray();
    // The only reference left, so the wipes below reach the buffer itself.
    answer = QVariant();
    if (bytes.isEmpty())
        co_return std::nullopt;
    // The oversized image is wiped before the throw, since releasing the array would leave its
    // contents in memory.
    if (bytes.size() > kMaxBytes) {
        sodium_memzero(bytes.data(), static_cast<std::size_t>(bytes.size()));
        throw PhotoFailure("Фотография слишком большая: максимум 30 МБ.");
    }
    PhotoBytes out(bytes.begin(), bytes.end());
    // The caller gets its own copy, so the array it was made from is cleared at once.
    sodium_memzero(bytes.data(), static_cast<std::size_t>(bytes.size()));
    co_return out;
}

} // namespace photos
