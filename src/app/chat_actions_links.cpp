/*
 * Builds the message actions of one chat by filling a host with callbacks and handing it to the
 * new object. Callbacks that need shared state look it up in the container when they are called,
 * so they work with what is current then, and the container must outlive them. Photo work goes
 * through an adapter that takes and returns JSON, while the photo runtime behind it works with its
 * own descriptor type.
 */
#include "chat_actions_links.h"

#include "core/state/async_holder.h"
#include "core/state/container.h"
#include "features/chats/application/chat_controllers.h"
#include "features/chats/application/chat_providers.h"
#include "features/chats/presentation/chat_message_actions.h"
#include "features/contacts/application/contact_list.h"
#include "features/photos/application/photo_runtime.h"
#include "features/photos/application/photo_runtime_provider.h"
#include "features/photos/data/photo_cache.h"
#include "features/photos/domain/photo_descriptor.h"
#include "features/photos/profile/profile.h"
#include "features/photos/profile/profile_providers.h"

#include <QClipboard>
#include <QGuiApplication>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

namespace app {

namespace {

// Shares ownership of the runtime, so the object stays valid for the adapter's whole life even
// after the runtime has closed; closed() tells the two cases apart.
class RuntimePhotos final : public chats::ChatActionPhotos
{
public:
    explicit RuntimePhotos(std::shared_ptr<photos::PhotoRuntime> runtime)
        : m_runtime(std::move(runtime))
    { }
    bool closed() const override { return m_runtime->isClosed(); }
    QCoro::Task<chats::Json> prepareForward(chats::Json descriptor) override
    {
        // The local copy keeps the runtime alive in the coroutine frame if this adapter is
        // destroyed during the wait; no member is touched after the co_await. The other two
        // coroutines do the same.
        auto runtime = m_runtime;
        const auto copy
            = co_await runtime->prepareForward(photos::PhotoDescriptor::fromJson(descriptor));
        co_return chats::Json(copy.toJson());
    }
    QCoro::Task<void> remove(std::string photoId) override
    {
        auto runtime = m_runtime;
        co_await runtime->cache()->remove(std::move(photoId));
    }
    QCoro::Task<bool> save(
        chats::Json descriptor, std::function<QCoro::Task<bool>()> wanted) override
    {
        auto runtime = m_runtime;
        // The runtime receives the wanted callback as it is and decides when to ask it.
        const bool saved = co_await runtime->save(
            photos::PhotoDescriptor::fromJson(descriptor), std::move(wanted));
        co_return saved;
    }

private:
    std::shared_ptr<photos::PhotoRuntime> m_runtime;
};

QCoro::Task<std::shared_ptr<chats::ChatActionPhotos>> openPhotos(core::state::Container *container)
{
    const auto holder = container->read(photos::photoRuntimeProvider);
    // A failure to open the runtime leaves through this co_await, so no adapter is made around a
    // runtime that did not open.
    auto runtime = co_await holder->value();
    co_return std::make_shared<RuntimePhotos>(std::move(runtime));
}

// The contacts that can be written to. Listening keeps the list while it loads; a load that
// does not end in time counts as a failure.
QCoro::Task<std::vector<chats::ForwardTarget>> forwardTargets(core::state::Container *container)
{
    const auto watch = container->listen<contacts::ContactList>(
        contacts::contactsProvider, [](std::shared_ptr<contacts::ContactList>) {});
    // Rounds 0 to 29 each end in a wait of at most one second and round 30 throws, so the list is
    // looked at 31 times within about 30 seconds. A state change that does not finish the loading
    // uses up a round too.
    for (int wait = 0;; ++wait) {
        // Read again in each round, since the provider may hold another list after the wait.
        const auto list = container->read(contacts::contactsProvider);
        const auto &state = list->state();
        // Checked before the value, so an error ends the search even if the state also held a
        // list.
        if (state.hasError())
            std::rethrow_exception(state.error());
        if (const auto *loaded = state.value()) {
            std::vector<chats::ForwardTarget> targets;
            for (const auto &c : *loaded) {
                if (!c.canMessage)
                    continue;
                // Absent names and avatars become empty strings, but the title is made from the
                // optional itself, so contactTitle can still see that no display name was set.
                targets.push_back({c.id, c.nickname, c.displayName.value_or(QString()),
                    c.avatarId.value_or(QString()),
                    contacts::contactTitle(c.displayName, c.nickname)});
            }
            // The result may be empty when no contact can be messaged; that is not a failure.
            co_return targets;
        }
        if (wait >= 30)
            throw std::runtime_error("contact list did not load");
        co_await qCoro(list.get(), &contacts::ContactList::stateChanged, std::chrono::seconds(1));
    }
}

std::optional<QString> ownName(core::state::Container *container)
{
    const auto &profile = container->read(photos::profileControllerProvider)->profile();
    if (!profile)
        return std::nullopt;
    // Uses the same title rule as the forward targets, so the own name and the contacts' names are
    // formed alike.
    return contacts::contactTitle(profile->displayName
            ? std::optional<QString>(QString::fromStdString(*profile->displayName))
            : std::nullopt,
        QString::fromStdString(profile->nickname));
}

} // namespace

chats::ChatMessageActions *makeChatMessageActions(core::state::Container &container,
    std::shared_ptr<chats::ChatController> controller, std::string peerId, QString peerName,
    QObject *parent)
{
    chats::ChatActionsHost host;
    auto *c = &container;
    host.service = [c] { return core::state::settledValue(*c, chats::chatServiceProvider); };
    host.targets = [c] { return forwardTargets(c); };
    host.ownName = [c] { return ownName(c); };
    host.photos = [c] { return openPhotos(c); };
    host.copyText = [](const QString &text) {
        if (auto *clipboard = QGuiApplication::clipboard())
            clipboard->setText(text);
    };
    // The home's chat lines show what was forwarded.
    host.invalidatePreviews = [c] {
        // Previews that were never built have nothing stale to drop, and the check avoids touching
        // their provider.
        if (c->exists(chats::chatPreviewsProvider))
            c->invalidate(chats::chatPreviewsProvider);
    };
    // No smart pointer holds the new object here; its lifetime rests with parent, or with the
    // caller if parent is null.
    return new chats::ChatMessageActions(
        std::move(controller), std::move(peerId), std::move(peerName), std::move(host), parent);
}

} // namespace app
