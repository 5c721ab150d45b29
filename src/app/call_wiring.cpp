#include "call_wiring.h"

#include "call_keys_wiring.h"
#include "core/diagnostics/global_diagnostics.h"
#include "core/session/account_cleanup_steps.h"
#include "core/state/async_holder.h"
#include "core/state/container.h"
#include "features/calls/controller/call_controller.h"
#include "features/calls/controller/call_providers.h"
#include "features/calls/domain/call_failure.h"
#include "features/chats/application/chat_providers.h"
#include "features/chats/application/chat_service.h"
#include "features/chats/domain/chat_failure.h"
#include "features/contacts/application/contact_list.h"

#include <QGuiApplication>
#include <QLoggingCategory>
#include <qcoro/qcorosignal.h>

namespace app {

using core::state::Ref;

namespace {

// The first contact with this id: its display name, else its nickname.
QCoro::Task<std::string> peerName(core::state::Container *container, std::string peer)
{
    static const std::string fallback = "Собеседник";
    try {
        const auto list = container->read(contacts::contactsProvider);
        // A list still loading is awaited a bounded time; a failed one names nobody.
        for (int i = 0; i < 20 && list->state().isLoading(); ++i)
            co_await qCoro(
                list.get(), &contacts::ContactList::stateChanged, std::chrono::seconds(1));
        if (!list->state().hasValue())
            co_return fallback;
        const auto wanted = QString::fromStdString(peer);
        for (const auto &contact : *list->state().value()) {
            if (contact.id != wanted)
                continue;
            if (contact.displayName && !contact.displayName->isEmpty())
                co_return contact.displayName->toStdString();
            co_return contact.nickname.toStdString();
        }
    } catch (const std::exception &) { }
    co_return fallback;
}

std::shared_ptr<calls::CallController> controller(core::state::Container *container)
{
    return container->read(calls::callControllerProvider);
}

} // namespace

void installCallController(core::state::Container &container)
{
    container.overrideWith(calls::callIdentityProvider, [](Ref &ref) {
        auto *c = &ref.container();
        return std::make_shared<calls::CallIdentitySource>(
            [c](std::string peer) { return chatCallIdentity(c, std::move(peer)); });
    });
    container.overrideWith(calls::callPeerNameProvider, [](Ref &ref) {
        auto *c = &ref.container();
        return std::make_shared<calls::CallPeerNameSource>(
            [c](std::string peer) { return peerName(c, std::move(peer)); });
    });
    const auto steps = container.read(core::session::accountCleanupStepsProvider);
    steps->hangUpCall = [c = &container]() -> QCoro::Task<void> {
        // Only a controller that exists can hold a call.
        if (c->exists(calls::callControllerProvider))
            co_await c->read(calls::callControllerProvider)->hangUp();
    };
}

void startCallController(core::state::Container &container, QObject *owner)
{
    const auto calling = controller(&container);
    auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
    if (!app)
        return;
    calling->setIncomingScreenVisible(app->applicationState() == Qt::ApplicationActive);
    QObject::connect(app, &QGuiApplication::applicationStateChanged, owner,
        [c = &container](Qt::ApplicationState state) {
            controller(c)->setIncomingScreenVisible(state == Qt::ApplicationActive);
        });
}

void handleCallEvent(core::state::Container *container, const nlohmann::json &event)
{
    core::detach(controller(container)->handleEvent(event));
}

void handleCallPush(core::state::Container *container, const QVariantMap &)
{
    core::detach(controller(container)->checkIncoming());
}

void startCall(core::state::Container *container, std::string peerId, QString peerName, bool video)
{
    core::detach([](std::shared_ptr<calls::CallController> placing, std::string peer, QString name,
                     bool video) -> QCoro::Task<void> {
        try {
            co_await placing->start(std::move(peer), name.toStdString(), video);
        } catch (const calls::CallFailure &e) {
            // Without an active account there is no one to call; the button shows nothing more.
            qInfo() << "a call could not be placed:" << QString::fromStdString(e.message());
        }
    }(controller(container), std::move(peerId), std::move(peerName), video));
}

void checkIncomingCall(core::state::Container *container)
{
    core::detach(controller(container)->checkIncoming());
}

} // namespace app
