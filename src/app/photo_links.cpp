/*
 * Connects the photo code with the PIN session, the history key, the settings and the chat engine
 * by overriding four holders with adapters. The adapters forward calls and convert types or errors
 * where the two sides differ. Whether an override watches or reads its source decides how changes
 * travel: a watched source rebuilds the adapter, while the settings adapter stays and follows a
 * signal.
 */
#include "photo_links.h"

#include "core/diagnostics/global_diagnostics.h"
#include "core/state/container.h"
#include "features/chats/application/chat_providers.h"
#include "features/chats/domain/chat_failure.h"
#include "features/history/application/history_providers.h"
#include "features/history/application/pin_access.h"
#include "features/history/crypto/history_key.h"
#include "features/photos/application/photo_runtime.h"
#include "features/photos/application/photo_runtime_provider.h"
#include "features/settings/application/settings_controller.h"
#include "features/settings/application/settings_providers.h"

namespace app {

namespace {

// Keeps no answers of its own: each call is passed to the history's access object at that moment.
// The session must not be null, since every method dereferences it.
class PhotoSessionView final : public photos::PhotoPinSession
{
public:
    explicit PhotoSessionView(std::shared_ptr<history::PinSessionAccess> session)
        : m_session(std::move(session))
    { }
    std::optional<std::string> accountId() const override { return m_session->accountId(); }
    // The PIN lock yields a new view for every change and none once the session is dropped.
    bool valid() const override { return m_session->sessionId() != 0; }
    bool leaseValid() const override { return m_session->leaseValid(); }
    std::optional<core::SecretBytes> pinProofFor(const std::string &accountId) const override
    {
        return m_session->pinProofFor(accountId);
    }
    std::optional<core::SecretBytes> pinGrantFor(const std::string &accountId) const override
    {
        return m_session->pinGrantFor(accountId);
    }
    void lock() override { m_session->lock(); }

private:
    std::shared_ptr<history::PinSessionAccess> m_session;
};

// Narrows the signal for the settings as a whole to one for the cache size, by comparing each
// report with the last size seen.
class SettingsCacheSize final : public photos::PhotoCacheSetting
{
public:
    explicit SettingsCacheSize(std::shared_ptr<settings::SettingsController> controller)
        : m_controller(std::move(controller))
        , m_last(m_controller->settings().photoCacheMegabytes)
    {
        connect(m_controller.get(), &settings::SettingsController::settingsChanged, this, [this] {
            const int now = m_controller->settings().photoCacheMegabytes;
            // With m_last at 500, a change to some other setting reads 500 again and emits
            // nothing. A change to 800 is stored before the signal goes out, so a slot that
            // triggers another settings report does not cause a second emit for the same value.
            if (now == m_last)
                return;
            m_last = now;
            emit changed();
        });
    }
    int megabytes() const override { return m_controller->settings().photoCacheMegabytes; }
    QCoro::Task<std::optional<QString>> update(int megabytes) override
    {
        // The local copy keeps the controller alive if this adapter is destroyed during the wait;
        // no member is used after it.
        auto controller = m_controller;
        // Starts from a copy of the whole settings and changes one field, so the others are
        // written back as they stood at this moment.
        auto next = controller->settings();
        next.photoCacheMegabytes = megabytes;
        auto answer = co_await controller->update(std::move(next));
        std::optional<QString> message;
        if (answer)
            message = QString::fromStdString(*answer);
        co_return message;
    }

private:
    // Must stay declared before m_last, whose first value is read through it.
    std::shared_ptr<settings::SettingsController> m_controller;
    int m_last;
};

// The photo runtime as the chat engine sees it; a photo failure reaches it as its own failure
// with the same message.
class ChatPhotos final : public chats::ChatPhotoRuntime
{
public:
    explicit ChatPhotos(core::state::Container *container)
        : m_container(container)
    { }
    QCoro::Task<void> reconcilePending(std::vector<std::string> photoIds) override
    {
        // The set drops duplicates: the ids a, b, a become a, b.
        std::set<std::string> ids(photoIds.begin(), photoIds.end());
        return asChat(photos::reconcilePendingPhotos(*m_container, std::move(ids)));
    }
    QCoro::Task<void> retain(std::string photoId) override
    {
        return asChat(photos::retainPhoto(*m_container, std::move(photoId)));
    }
    QCoro::Task<void> upload(chats::Json descriptor) override
    {
        return asChat(photos::uploadPhoto(*m_container, std::move(descriptor)));
    }
    QCoro::Task<void> release(std::string photoId) override
    {
        return asChat(photos::releasePhoto(*m_container, std::move(photoId)));
    }

private:
    // Takes the task by value so that this frame owns it, and being static it needs no ChatPhotos
    // object to survive the wait. Only core::Failure is translated; any other exception passes
    // through unchanged.
    static QCoro::Task<void> asChat(QCoro::Task<void> task)
    {
        std::optional<std::string> message;
        try {
            co_await std::move(task);
        } catch (const core::Failure &failure) {
            message = failure.message();
        }
        if (message)
            throw chats::ChatFailure(*message);
    }

    core::state::Container *m_container;
};

QCoro::Task<std::shared_ptr<chats::ChatPhotoRuntime>> openChatPhotos(
    core::state::Container *container)
{
    // Waits for the runtime so that a session without one fails here, not at the first photo.
    const auto holder = container->read(photos::photoRuntimeProvider);
    // The value itself is not used, only the fact that it loaded. ChatPhotos gets the container
    // instead, which therefore has to outlive it.
    co_await holder->value();
    co_return std::make_shared<ChatPhotos>(container);
}

// The by-value holder stays alive in the frame during the wait. The generation is read from the
// key on each request, not once when the override is built.
QCoro::Task<std::int64_t> generationOf(std::shared_ptr<history::HistoryKeyHolder> holder)
{
    const auto key = co_await holder->value();
    co_return key->generation();
}

} // namespace

void installPhotoLinks(core::state::Container &container)
{
    container.overrideWith(photos::photoPinSessionProvider,
        [](core::state::Ref &ref) -> std::shared_ptr<photos::PhotoPinSession> {
            return std::make_shared<PhotoSessionView>(
                ref.watch(history::historyPinSessionProvider));
        });
    container.overrideWith(photos::photoKeyGenerationProvider, [](core::state::Ref &ref) {
        auto holder = ref.watch(history::historyKeyProvider);
        return std::make_shared<photos::PhotoKeyGeneration>(
            [holder] { return generationOf(holder); });
    });
    container.overrideWith(photos::photoCacheSettingProvider,
        [](core::state::Ref &ref) -> std::shared_ptr<photos::PhotoCacheSetting> {
            // Read, not watched: the adapter connects to the controller's signal itself, so a
            // changed setting does not need a new adapter.
            return std::make_shared<SettingsCacheSize>(
                ref.read(settings::settingsControllerProvider));
        });
    container.overrideWith(chats::chatPhotoRuntimeProvider, [](core::state::Ref &ref) {
        // Rebuilt with the runtime, so the chat engine is rebuilt with it too.
        ref.watch(photos::photoRuntimeProvider);
        // Captures the container's address and not the Ref, because the source may call this after
        // the builder has returned.
        return std::make_shared<chats::ChatPhotoRuntimeSource>(
            [container = &ref.container()] { return openChatPhotos(container); });
    });
    photos::installPhotoCleanupSteps(container);
}

} // namespace app
