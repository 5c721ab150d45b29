/*
 * Connects the one-to-one and group call controllers to the rest of the app. Installing only
 * overrides providers in the container and sets a clean-up step; both controllers are then built
 * by the first read, at the latest in startCallController, so installing has to come first.
 * Events, pushes, notification taps and the call button arrive as plain functions that launch a
 * detached task and return at once, so their callers learn nothing of the outcome.
 */
#include "call_wiring.h"

#include "call_keys_wiring.h"
#include "core/diagnostics/global_diagnostics.h"
#include "core/session/account_cleanup_steps.h"
#include "core/state/async_holder.h"
#include "core/state/container.h"
#include "features/calls/controller/call_controller.h"
#include "features/calls/controller/call_providers.h"
#include "features/calls/domain/call_failure.h"
#include "features/calls/group/group_call_screen_adapter.h"
#include "features/calls/group/sfu_group_call_controller.h"
#include "features/calls/sfu/sfu_providers.h"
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
    // A standard exception while reading or waiting also ends in the fallback, so the caller gets
    // a usable name instead of an error.
    try {
        const auto list = container->read(contacts::contactsProvider);
        // A list still loading is awaited a bounded time; a failed one names nobody.
        for (int i = 0; i < 20 && list->state().isLoading(); ++i)
            co_await qCoro(
                list.get(), &contacts::ContactList::stateChanged, std::chrono::seconds(1));
        // Reached once loading ends or after 20 waits of at most a second each, so after about 20
        // seconds at worst.
        if (!list->state().hasValue())
            co_return fallback;
        const auto wanted = QString::fromStdString(peer);
        for (const auto &contact : *list->state().value()) {
            if (contact.id != wanted)
                continue;
            // An empty display name counts as missing: with "" and the nickname "anna" the answer
            // is "anna".
            if (contact.displayName && !contact.displayName->isEmpty())
                co_return contact.displayName->toStdString();
            co_return contact.nickname.toStdString();
        }
    } catch (const std::exception &) { }
    co_return fallback;
}

// Reading builds the controller if there is none yet; code that must not create one has to ask
// exists first, as the clean-up step does.
std::shared_ptr<calls::CallController> controller(core::state::Container *container)
{
    return container->read(calls::callControllerProvider);
}

} // namespace

void installCallController(core::state::Container &container)
{
    container.overrideWith(calls::callIdentityProvider, [](Ref &ref) {
        auto *c = &ref.container();
        // The source keeps a bare pointer to the container and must not be called once the
        // container is gone.
        return std::make_shared<calls::CallIdentitySource>(
            [c](std::string peer) { return chatCallIdentity(c, std::move(peer)); });
    });
    container.overrideWith(calls::callPeerNameProvider, [](Ref &ref) {
        auto *c = &ref.container();
        return std::make_shared<calls::CallPeerNameSource>(
            [c](std::string peer) { return peerName(c, std::move(peer)); });
    });
    // The one-to-one calls reach the group calls through their port.
    container.overrideWith(calls::groupCallControllerProvider,
        [](Ref &ref) -> std::shared_ptr<calls::GroupCallController> {
            return ref.read(calls::sfuGroupCallControllerProvider);
        });
    container.overrideWith(calls::groupCallScreenPortProvider, calls::makeGroupCallScreenPort);
    const auto steps = container.read(core::session::accountCleanupStepsProvider);
    // The coroutine reads c from the stored lambda, so hangUpCall must stay in place until the
    // task ends. The one-to-one call is hung up before the group call is left.
    steps->hangUpCall = [c = &container]() -> QCoro::Task<void> {
        // Only a controller that exists can hold a call.
        if (c->exists(calls::callControllerProvider))
            co_await c->read(calls::callControllerProvider)->hangUp();
        // Without this check a log-out would build the group controller, and with it the polling
        // for invitations.
        if (c->exists(calls::sfuGroupCallControllerProvider))
            co_await c->read(calls::sfuGroupCallControllerProvider)->leave();
    };
}

void startCallController(core::state::Container &container, QObject *owner)
{
    const auto calling = controller(&container);
    // Built now so that it polls for invitations from the start.
    container.read(calls::sfuGroupCallControllerProvider);
    auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
    // Both controllers already exist at this point; without a GUI application only the foreground
    // tracking is left out.
    if (!app)
        return;
    // The signal below reports changes only, so the present state is set by hand first.
    calling->setIncomingScreenVisible(app->applicationState() == Qt::ApplicationActive);
    // The connection ends with owner, so owner must not outlive the container the lambda points
    // to.
    QObject::connect(app, &QGuiApplication::applicationStateChanged, owner,
        [c = &container](Qt::ApplicationState state) {
            controller(c)->setIncomingScreenVisible(state == Qt::ApplicationActive);
        });
}

void handleCallEvent(core::state::Container *container, const nlohmann::json &event)
{
    core::detach(controller(container)->handleEvent(event));
}

void handleCallPush(core::state::Container *container, const QVariantMap &data)
{
    // A push without the key reads as an empty text and takes the one-to-one branch. Nothing else
    // in the data is used: the controller is asked to look for itself.
    if (data.value(QStringLiteral("groupCall")).toString() == QLatin1String("true"))
        core::detach(container->read(calls::sfuGroupCallControllerProvider)->check());
    else
        core::detach(controller(container)->checkIncoming());
}

void startCall(core::state::Container *container, std::string peerId, QString peerName, bool video)
{
    // The lambda captures nothing and takes everything as parameters, because parameters are kept
    // in the coroutine frame while captures would vanish with the temporary lambda at the first
    // suspension.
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
