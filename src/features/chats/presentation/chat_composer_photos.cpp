// The composer's photos (picker, clipboard, compose page, one send per photo) and emoji.
#include "core/diagnostics/global_diagnostics.h"
#include "core/failure/failure.h"
#include "core/session/completion.h"
#include "features/chats/application/chat_controller.h"
#include "features/chats/domain/chat_failure.h"
#include "features/chats/presentation/chat_composer_model.h"

#include <QUrl>
#include <sodium.h>

namespace chats {

namespace {

constexpr const char *kSessionClosed = "Сеанс закрыт.";

void wipe(PickedPhoto &bytes)
{
    // sodium_memzero is used because a compiler may drop a plain memset on memory that is not read
    // again. Empty buffers are skipped.
    if (!bytes.empty())
        sodium_memzero(bytes.data(), bytes.size());
}

void wipe(std::vector<PickedPhoto> &photos)
{
    for (auto &bytes : photos)
        wipe(bytes);
}

} // namespace

int ChatComposerModel::insertEmoji(const QString &emoji, int start, int end)
{
    const int size = int(m_text.size());
    // Positions count UTF-16 units. A range outside the text becomes an insertion at the end, and
    // a backwards one is swapped: in a text of 10 units, (7, 3) becomes (3, 7), so a two-unit
    // emoji replaces units 3 to 6 and the returned cursor is 5.
    if (start < 0 || end < 0 || start > size || end > size)
        start = end = size;
    if (start > end)
        std::swap(start, end);
    const QString next = m_text.left(start) + emoji + m_text.mid(end);
    emit focusRequested();
    // A result exactly at the limit passes. Beyond it the text stays unchanged, although the field
    // has already been asked to take the focus.
    if (next.size() > textLimit()) {
        emit notice(QStringLiteral("Сообщение не должно превышать %1 символов").arg(textLimit()));
        return -1;
    }
    setText(next);
    return start + int(emoji.size());
}

void ChatComposerModel::choosePhotos()
{
    core::detach(doChoosePhotos(false, false));
}

void ChatComposerModel::pasteImage()
{
    core::detach(doChoosePhotos(true, false));
}

void ChatComposerModel::paste()
{
    core::detach(doChoosePhotos(true, true));
}

void ChatComposerModel::filesChosen(const QStringList &files)
{
    if (!m_filesAnswered)
        return;
    // The dialog answers with file URLs; the picker reads local paths.
    m_files.clear();
    for (const auto &file : files) {
        const QUrl url(file);
        m_files.push_back(url.isLocalFile() ? url.toLocalFile() : file);
    }
    // Moving the member out before firing leaves it empty for whatever resumes, so a second answer
    // to the same dialog stops at the check above.
    const auto answered = std::move(m_filesAnswered);
    answered->fire();
}

void ChatComposerModel::composeClosed()
{
    if (!m_composeClosed)
        return;
    const auto closed = std::move(m_composeClosed);
    closed->fire();
}

QCoro::Task<QStringList> ChatComposerModel::selectFiles()
{
    const auto alive = m_alive;
    const auto answered = std::make_shared<core::session::Completion>();
    // The completion is stored and the old list cleared before the signal, because a handler may
    // call filesChosen() while the emit is still running.
    m_filesAnswered = answered;
    m_files.clear();
    emit filesRequested();
    co_await *answered;
    // The model can be destroyed during the wait. The local copy of the flag is then still
    // readable, but m_files is not.
    if (!*alive)
        co_return QStringList();
    QStringList files = std::move(m_files);
    m_files.clear();
    co_return files;
}

QCoro::Task<void> ChatComposerModel::doChoosePhotos(bool fromClipboard, bool pasteText)
{
    // One flow runs at a time, and none during an edit or while sending is barred or paused. The
    // paste shortcut still hands over to a text paste here, so it keeps working in those states.
    if (m_choosingPhotos || m_editing || !state().view.canSend || state().view.hasPaused()) {
        if (fromClipboard && pasteText)
            emit pasteTextRequested();
        co_return;
    }
    m_choosingPhotos = true;
    m_picked.clear();
    emit chatChanged();
    // Local copies keep the flag and the host callbacks usable after a wait that the model did not
    // survive.
    const auto alive = m_alive;
    const auto host = m_host;
    std::vector<PickedPhoto> photos;
    std::optional<QString> failure;
    try {
        // The body runs once; break is the way out to the shared clean-up below, which wipes the
        // photos whatever ended the flow.
        do {
            if (fromClipboard) {
                std::optional<PickedPhoto> image;
                if (host.clipboardImage)
                    image = co_await host.clipboardImage();
                if (image)
                    photos.push_back(std::move(*image));
                if (!*alive)
                    break;
                if (photos.empty()) {
                    if (pasteText)
                        emit pasteTextRequested();
                    break;
                }
            }
            const auto runtime = co_await host.photos();
            if (!*alive || !runtime || runtime->isClosed())
                break;
            if (!fromClipboard) {
                // The check holds the runtime weakly, so keeping the callback does not keep the
                // runtime alive.
                const std::weak_ptr<ComposerPhotos> weak = runtime;
                std::function<bool()> active = [alive, weak] {
                    const auto now = weak.lock();
                    return *alive && now && !now->isClosed();
                };
                QPointer self(this);
                std::function<QCoro::Task<QStringList>()> select
                    = [self, alive]() -> QCoro::Task<QStringList> {
                    if (!*alive || !self)
                        return []() -> QCoro::Task<QStringList> { co_return QStringList(); }();
                    return self->selectFiles();
                };
                auto picked = co_await host.pick(select, active);
                for (auto &bytes : picked)
                    photos.push_back(std::move(bytes));
                wipe(picked);
            }
            if (!*alive || runtime->isClosed() || photos.empty())
                break;

            // The reply is fixed when the page opens. With three photos answering one message, the
            // first success clears m_replyTo, yet the other two still carry the same id.
            std::optional<std::string> replyId;
            if (m_replyTo)
                replyId = m_replyTo->id();
            QPointer self(this);
            ComposerPhotos::Send send = [self, alive, runtime, controller = m_controller, replyId](
                                            PickedPhoto bytes, QString caption) {
                return sendPhoto(
                    self, alive, runtime, controller, std::move(bytes), caption, replyId);
            };
            const auto closed = std::make_shared<core::session::Completion>();
            m_composeClosed = closed;
            QObject *page = runtime->composePage(photos, send, this);
            emit composeRequested(page);
            co_await *closed;
            if (!*alive)
                break;
            if (page)
                page->deleteLater();
            if (!runtime->isClosed())
                emit refreshRequested();
        } while (false);
    } catch (const core::Failure &photoFailure) {
        failure = QString::fromStdString(photoFailure.message());
    } catch (...) {
        failure = QStringLiteral("Не удалось открыть фотографии");
    }
    // Wiping comes before the check on the model, so the buffers are cleared even when the screen
    // closed during the flow.
    wipe(photos);
    if (!*alive)
        co_return;
    m_picked = std::move(photos);
    if (failure)
        emit notice(*failure);
    m_choosingPhotos = false;
    emit chatChanged();
}

QCoro::Task<void> ChatComposerModel::sendPhoto(QPointer<ChatComposerModel> self,
    std::shared_ptr<bool> alive, std::shared_ptr<ComposerPhotos> photos,
    std::shared_ptr<ChatController> controller, PickedPhoto bytes, QString caption,
    std::optional<std::string> replyId)
{
    if (!*alive || photos->isClosed()) {
        wipe(bytes);
        throw ChatFailure(kSessionClosed);
    }
    const Json descriptor = co_await photos->prepare(std::move(bytes));
    const std::string id = descriptor.value("id", std::string());
    std::optional<std::string> failure;
    std::exception_ptr thrown;
    // Preparing takes time, so the session is checked again before anything is queued.
    if (!*alive || photos->isClosed()) {
        failure = kSessionClosed;
    } else {
        try {
            const bool queued
                = co_await controller->enqueuePhoto(descriptor, caption.toStdString(), replyId);
            if (!queued)
                failure = "Отправка не сохранена.";
        } catch (...) {
            // The exception is stored because C++ does not allow co_await inside a catch block,
            // and the release below has to be awaited.
            thrown = std::current_exception();
        }
    }
    if (failure || thrown) {
        // Not queued: the prepared photo would otherwise stay pinned in the cache.
        try {
            co_await photos->release(id);
        } catch (...) { }
        if (thrown)
            std::rethrow_exception(thrown);
        throw ChatFailure(*failure);
    }
    // The reply is dropped only after the photo was queued, so a failed send leaves it in place.
    if (*alive && self && !photos->isClosed()) {
        if (self->m_replyTo) {
            self->m_replyTo.reset();
            emit self->modeChanged();
        }
        emit self->sent();
    }
}

} // namespace chats
