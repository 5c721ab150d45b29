/*
 * Connects the chat controllers and the chat screen to the rest of the application through two
 * structs of callbacks. installChatControllers registers the host through which the controllers
 * capture and clear a peer's notifications, check the inbox and read the receipts setting.
 * makeChatScreenModel turns a map into a peer and gives the screen its URL opener, avatars, call
 * start and the factories of its companion models. Callbacks that need a provider read it when
 * called, through a raw container pointer, so the container must outlive them.
 */
#include "chat_screen_links.h"

#include "call_wiring.h"
#include "chat_actions_links.h"
#include "chat_composer_links.h"
#include "chat_wiring.h"
#include "core/config/product_site.h"
#include "core/diagnostics/global_diagnostics.h"
#include "core/notifications/app_notifications.h"
#include "core/state/container.h"
#include "features/chats/application/chat_controllers.h"
#include "features/chats/application/chat_inbox.h"
#include "features/chats/application/chat_providers.h"
#include "features/chats/presentation/chat_composer_model.h"
#include "features/chats/presentation/chat_message_actions.h"
#include "features/chats/presentation/chat_screen_model.h"
#include "features/photos/avatars/avatar_pipeline.h"
#include "features/photos/presentation/photo_views.h"
#include "features/photos/presentation/user_avatar_model.h"

namespace app {

using core::state::Ref;

namespace {

// Filled when the asynchronous capture ends; an early clear finds it empty and clears nothing.
using Captured = std::shared_ptr<QVariantList>;

// The coroutine frame holds both the notifications object and the target list, so the result has a
// place to go even if the controller has dropped its copy by then.
QCoro::Task<void> captureInto(
    std::shared_ptr<core::AppNotifications> notices, QString group, Captured into)
{
    *into = co_await notices->capture(std::move(group));
}

// Asks exists first, so that a check made from a chat does not build an inbox as a side effect;
// callers must handle null.
std::shared_ptr<chats::ChatInbox> inboxOf(core::state::Container *container)
{
    return container->exists(chats::chatInboxProvider) ? container->read(chats::chatInboxProvider)
                                                       : nullptr;
}

// The peer's id serves as the notification group, the same string the inbox's notify hook passes
// to show.
chats::ChatControllerHost controllerHost(core::state::Container *container)
{
    chats::ChatControllerHost host;
    host.capture = [container](const std::string &peer) {
        auto captured = std::make_shared<QVariantList>();
        core::detach(captureInto(container->read(core::appNotificationsProvider),
            QString::fromStdString(peer), captured));
        // Returned while the capture may still be running: the caller holds the list that
        // captureInto fills later. The type is hidden behind shared_ptr<void>, so the controllers
        // carry it without knowing what it is.
        return std::vector<std::shared_ptr<void>> {captured};
    };
    host.clearNotifications
        = [container](const std::string &peer, std::vector<std::shared_ptr<void>> captured) {
              QVariantList items;
              // The cast back is unchecked, so each part has to come from capture above. The lists
              // are joined: captures of 2 and 1 items clear with 3.
              for (const auto &part : captured) {
                  if (part)
                      items += *std::static_pointer_cast<QVariantList>(part);
              }
              core::detach(container->read(core::appNotificationsProvider)
                               ->clear(QString::fromStdString(peer), std::move(items)));
          };
    host.onScreen = [container](const std::string &peer) {
        const auto inbox = inboxOf(container);
        // An unset activePeerId equals no peer, so with no chat open this is false for everyone.
        // appVisible is kept up to date by ChatInboxScope.
        return inbox && inbox->appVisible && inbox->activePeerId == peer;
    };
    host.checkInbox = [container]() -> QCoro::Task<void> {
        // One pass, not waited for: the acknowledgement is done once the marks are stored.
        if (const auto inbox = inboxOf(container))
            core::detach(inbox->check());
        co_return;
    };
    host.sendReadReceipts = [container] {
        // Settings that cannot be read count as on, just as in the inbox hook of the same name, so
        // both paths decide alike.
        const auto now = currentSettings(container);
        return !now || now->sendReadReceipts;
    };
    host.reportReadFailure = [container](std::exception_ptr failure) {
        // Only a destroyed history has an effect there; other failures are dropped.
        noteHistoryFailure(container, std::move(failure));
    };
    return host;
}

// A missing key gives an empty string, so callers need no separate check.
QString text(const QVariantMap &map, const char *key)
{
    return map.value(QLatin1String(key)).toString();
}

} // namespace

void installChatControllers(core::state::Container &container)
{
    container.overrideWith(chats::chatControllerHostProvider, [](Ref &ref) {
        return std::make_shared<chats::ChatControllerHost>(controllerHost(&ref.container()));
    });
}

chats::ChatScreenModel *makeChatScreenModel(
    core::state::Container &container, const QVariantMap &peer, QObject *parent)
{
    chats::ChatScreenPeer who;
    who.id = text(peer, "id").toStdString();
    who.nickname = text(peer, "nickname");
    who.displayName = text(peer, "displayName");
    who.avatarId = text(peer, "avatarId");
    who.title = text(peer, "title");
    // A title in the map wins. Without one, a displayName of "  Bo " gives "Bo", and a blank
    // displayName falls back to the nickname.
    if (who.title.isEmpty())
        who.title = who.displayName.trimmed().isEmpty() ? who.nickname : who.displayName.trimmed();

    chats::ChatScreenHost host;
    auto *c = &container;
    host.openUrl = [c](const QUrl &url) { return (*c->read(core::urlOpenerProvider))(url); };
    // Held by both avatar callbacks below, which keeps the cache alive as long as the host.
    const auto images = container.read(photos::avatarCacheProvider);
    host.avatarImages = [images]() -> QObject * { return images.get(); };
    host.avatarBytes = [images](const QString &avatarId) {
        const auto bytes = images->bytes(avatarId);
        // The constructor copies the data, so the result does not depend on the cached bytes; an
        // avatar without bytes gives an empty array.
        return bytes ? QByteArray(reinterpret_cast<const char *>(bytes->data()),
                   static_cast<qsizetype>(bytes->size()))
                     : QByteArray();
    };
    // The composer and the actions follow the screen's controller (a new one after the chat
    // service was rebuilt).
    const std::string peerId = who.id;
    // Leaves the title out, so the companions get the display name or nickname even when the map
    // brought a title. It is copied here because who is moved into the model below.
    const QString peerName
        = who.displayName.trimmed().isEmpty() ? who.nickname : who.displayName.trimmed();
    host.makeComposer
        = [c, peerId, peerName](std::shared_ptr<chats::ChatController> controller, QObject *owner) {
              return static_cast<QObject *>(
                  makeChatComposerModel(*c, std::move(controller), peerId, peerName, owner));
          };
    host.makeActions
        = [c, peerId, peerName](std::shared_ptr<chats::ChatController> controller, QObject *owner) {
              return static_cast<QObject *>(
                  makeChatMessageActions(*c, std::move(controller), peerId, peerName, owner));
          };
    host.startCall = [c](const std::string &peer, const QString &name, bool video) {
        startCall(c, peer, name, video);
    };
    host.photoContent
        = [c](const chats::Json &photo, std::function<QCoro::Task<std::optional<bool>>()> exists,
              QObject *owner) -> QObject * {
        // Parsed and validated before the model is created, so a throw from either leaves no
        // object behind.
        auto descriptor = photos::PhotoDescriptor::fromJson(photo);
        descriptor.validate();
        return new photos::PhotoMessageContentModel(
            *c, std::move(descriptor), std::move(exists), owner);
    };
    return new chats::ChatScreenModel(container, std::move(who), std::move(host), parent);
}

} // namespace app
