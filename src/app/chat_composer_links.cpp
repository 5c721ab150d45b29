/*
 * Builds the composer of one chat and gives it a host of callbacks for settings, typing signals,
 * link previews, drafts and photos. The callbacks find shared state through a bare container
 * pointer at the time of the call, so the container must outlive the composer. Photos pass through
 * an adapter over the photo runtime, which trades JSON descriptors with the composer and creates
 * the compose page. Helper coroutines hold what they use in their own frames, so that it lasts
 * through their waits.
 */
#include "chat_composer_links.h"

#include "api/operations/chats_api.h"
#include "api/serializer_registry.h"
#include "chat_wiring.h"
#include "core/channels/host_channel.h"
#include "core/network/http_client_provider.h"
#include "core/state/container.h"
#include "features/accounts/application/account_providers.h"
#include "features/chats/application/chat_controller.h"
#include "features/chats/application/chat_controllers.h"
#include "features/chats/application/chat_providers.h"
#include "features/chats/application/chat_service.h"
#include "features/chats/application/link_previews.h"
#include "features/chats/presentation/chat_composer_model.h"
#include "features/photos/application/photo_picking.h"
#include "features/photos/application/photo_runtime.h"
#include "features/photos/application/photo_runtime_provider.h"
#include "features/photos/domain/photo_descriptor.h"
#include "features/photos/domain/photo_failure.h"
#include "features/photos/presentation/photo_compose_model.h"
#include "features/settings/application/settings_controller.h"
#include "features/settings/application/settings_providers.h"

namespace app {

namespace {

// The photo runtime as the composer sees it.
class ComposerRuntime final : public chats::ComposerPhotos
{
public:
    explicit ComposerRuntime(std::shared_ptr<photos::PhotoRuntime> runtime)
        : m_runtime(std::move(runtime))
    {
        // Signal connected to signal: when the runtime closes, the adapter emits its own closed,
        // and the chat side needs no photo type to hear of it.
        connect(m_runtime.get(), &photos::PhotoRuntime::closed, this, &ComposerPhotos::closed);
    }
    bool isClosed() const override { return m_runtime->isClosed(); }
    QCoro::Task<chats::Json> prepare(chats::PickedPhoto bytes) override
    {
        // Goes through a static coroutine that owns a share of the runtime, so the running task
        // does not depend on this adapter staying alive.
        return prepareJson(m_runtime, std::move(bytes));
    }
    QCoro::Task<void> release(std::string photoId) override
    {
        return m_runtime->release(std::move(photoId));
    }
    QObject *composePage(
        std::vector<chats::PickedPhoto> photos, Send send, QObject *parent) override
    {
        // The page shows a photo area failure's message; the chat's own failures become one.
        photos::PhotoComposeModel::Send pageSend
            = [send](std::vector<std::uint8_t> bytes, QString caption) {
                  // The page's callback holds its own copy of send, so it can be called for
                  // several photos and after composePage has returned.
                  return asPhotoFailure(send(std::move(bytes), std::move(caption)));
              };
        // The page takes its own share of the runtime and so does not need this adapter. It
        // belongs to parent and is returned as a plain QObject, which keeps its type out of the
        // chat area.
        return new photos::PhotoComposeModel(
            std::move(photos), std::move(pageSend), m_runtime, parent);
    }

private:
    static QCoro::Task<chats::Json> prepareJson(
        std::shared_ptr<photos::PhotoRuntime> runtime, chats::PickedPhoto bytes)
    {
        const auto descriptor = co_await runtime->prepare(std::move(bytes));
        co_return descriptor.toJson();
    }
    // Lets the task run and rethrows a core::Failure as a PhotoFailure with the same message;
    // anything else the failure carried is dropped. Exceptions of other types pass through
    // unchanged.
    static QCoro::Task<void> asPhotoFailure(QCoro::Task<void> task)
    {
        std::optional<std::string> message;
        try {
            co_await std::move(task);
        } catch (const core::Failure &failure) {
            message = failure.message();
        }
        // Thrown after the handler has ended, from the copied text, since the caught exception may
        // be gone by then.
        if (message)
            throw photos::PhotoFailure(*message);
    }

    std::shared_ptr<photos::PhotoRuntime> m_runtime;
};

QCoro::Task<void> postTyping(core::state::Container *container, std::string peer)
{
    // The account is read when the signal is sent, not when the composer is built, so the request
    // goes out for whoever is active now. With no account nothing is sent.
    const auto account = container->read(accounts::activeAccountProvider);
    if (!account)
        co_return;
    const api::ChatsApi chatsApi(
        container->read(core::httpClientProvider), api::standardSerializers());
    api::CallOptions options;
    // The active account's device secret serves as the bearer token.
    options.headers.set("Authorization",
        QByteArray::fromStdString("Bearer " + std::string(account->deviceSecret.text())));
    const auto answer = co_await chatsApi.sendTyping(peer, options);
    (void)answer; // a refused signal changes nothing here
}

QCoro::Task<std::optional<chats::LinkPreview>> fetchPreview(
    core::state::Container *container, QString url)
{
    // The local pointer keeps the fetcher alive until the preview has arrived.
    const auto fetcher = container->read(chats::linkPreviewFetcherProvider);
    auto preview = co_await fetcher->fetch(std::move(url));
    co_return preview;
}

QCoro::Task<std::shared_ptr<chats::ComposerPhotos>> openPhotos(core::state::Container *container)
{
    const auto holder = container->read(photos::photoRuntimeProvider);
    const auto runtime = co_await holder->value();
    // Tested after the wait, because the runtime can close while the holder is still being
    // awaited. No runtime and a closed one both give the locked failure.
    if (!runtime || runtime->isClosed())
        throw photos::PhotoFailure(photos::PhotoRuntime::kLocked);
    co_return std::make_shared<ComposerRuntime>(runtime);
}

QCoro::Task<std::optional<chats::PickedPhoto>> clipboardImage(core::state::Container *container)
{
    // The clipboard reader is a local of the coroutine, so it lives until the read is finished.
    photos::PhotoClipboard clipboard(container->read(core::hostMessengerProvider));
    auto image = co_await clipboard.read();
    co_return image;
}

QCoro::Task<std::vector<chats::PickedPhoto>> pickPhotos(
    std::function<QCoro::Task<QStringList>()> select, std::function<bool()> active)
{
    // Both callbacks are taken by value and moved on, so the picker does not depend on the
    // caller's copies while the user is choosing.
    photos::ChatPhotoPicker picker(std::move(select));
    auto picked = co_await picker.pick(std::move(active), photos::PhotoSource::Gallery);
    co_return picked;
}

} // namespace

chats::ChatComposerModel *makeChatComposerModel(core::state::Container &container,
    std::shared_ptr<chats::ChatController> controller, std::string peerId, QString peerName,
    QObject *parent)
{
    auto *c = &container;
    chats::ChatComposerHost host;
    host.sendTyping = [c] {
        const auto now = currentSettings(c);
        // Without settings the typing signal counts as allowed, whereas link previews below count
        // as refused: with now empty this gives true and the other false. Keep the two defaults
        // apart when changing either.
        return !now || now->sendTyping;
    };
    host.sendLinkPreviews = [c] {
        const auto now = currentSettings(c);
        return now && now->sendLinkPreviews;
    };
    host.service = [c] { return core::state::settledValue(*c, chats::chatServiceProvider); };
    // The home's chat lines show the saved draft.
    host.invalidatePreviews = [c] {
        // Only previews that already exist can be out of date; the check leaves an unused provider
        // alone.
        if (c->exists(chats::chatPreviewsProvider))
            c->invalidate(chats::chatPreviewsProvider);
    };
    host.typing = [c](std::string peer) { return postTyping(c, std::move(peer)); };
    host.fetchPreview = [c](QString url) { return fetchPreview(c, std::move(url)); };
    host.photos = [c] { return openPhotos(c); };
    host.clipboardImage = [c] { return clipboardImage(c); };
    // Needs nothing from the container, so unlike its neighbours it captures nothing.
    host.pick = [](std::function<QCoro::Task<QStringList>()> select, std::function<bool()> active) {
        return pickPhotos(std::move(select), std::move(active));
    };
    return new chats::ChatComposerModel(
        std::move(controller), std::move(peerId), std::move(peerName), std::move(host), parent);
}

} // namespace app
