/*
 * Builds the long-lived objects a call needs and wires the controller's changes and disposal into
 * the state container. The identity, peer name and dismissal entries are plain defaults that fail,
 * give a fixed name or do nothing, so the container can serve them before App overrides them. The
 * functions for locked events and for media hold a bare container pointer and read the account or
 * settings at each call, so they must not be called once the container is gone.
 */
#include "features/calls/controller/call_providers.h"

#include "core/network/http_client.h"
#include "core/network/http_client_provider.h"
#include "features/accounts/application/account_providers.h"
#include "features/calls/controller/call_controller.h"
#include "features/calls/crypto/call_crypto.h"
#include "features/calls/domain/call_failure.h"
#include "features/calls/media/webrtc_media.h"
#include "features/settings/application/settings_providers.h"

namespace calls {

using core::state::Ref;

const core::state::Provider<CallClock> callClockProvider {
    "callClock", [](Ref &) { return makeSystemCallClock(); }, /*keepAlive=*/true};

const core::state::Provider<CallCrypto> callCryptoProvider {
    "callCrypto", [](Ref &) { return std::make_shared<CallCrypto>(); }, /*keepAlive=*/true};

const core::state::Provider<CallIdentitySource> callIdentityProvider {"callIdentity",
    [](Ref &) {
        return std::make_shared<CallIdentitySource>(
            [](std::string peerId) -> QCoro::Task<CallIdentity> {
                (void)peerId;
                throw CallFailure("Сначала завершите регистрацию.");
                // Never reached, but its presence makes the lambda a coroutine, so the failure
                // above is kept in the task and thrown to whoever awaits it, not out of the call
                // itself.
                co_return CallIdentity {};
            });
    },
    /*keepAlive=*/true};

const core::state::Provider<CallPeerNameSource> callPeerNameProvider {"callPeerName",
    [](Ref &) {
        return std::make_shared<CallPeerNameSource>(
            [](std::string peerId) -> QCoro::Task<std::string> {
                (void)peerId;
                co_return "Собеседник";
            });
    },
    /*keepAlive=*/true};

const core::state::Provider<DismissIncomingCall> dismissIncomingCallProvider {"dismissIncomingCall",
    [](Ref &) {
        // Incoming calls raise no notification of their own on this platform.
        return std::make_shared<DismissIncomingCall>(
            [](std::optional<std::string> callId) -> QCoro::Task<void> {
                (void)callId;
                // Makes the lambda a coroutine; without it the body would have no task to return.
                co_return;
            });
    },
    /*keepAlive=*/true};

const core::state::Provider<LockedCallEvents> lockedCallEventsProvider {"lockedCallEvents",
    [](Ref &ref) {
        const auto http = ref.watch(core::httpClientProvider);
        auto *container = &ref.container();
        return std::make_shared<LockedCallEvents>(
            [http, container](core::EventCallback callback) -> std::function<void()> {
                // Read on each call and not watched, so a connection uses the account active at
                // that moment.
                const auto account = container->read(accounts::activeAccountProvider);
                // With no account or HTTP client the caller still gets a stop function it can
                // call, which does nothing.
                if (!account || !http)
                    return [] {};
                core::EventConnectionOptions options;
                options.tls = http->options().tls;
                auto connection = std::make_shared<core::EventConnection>(
                    http->options().baseUrl.toString(QUrl::StripTrailingSlash),
                    std::string(account->deviceSecret.text()), std::move(callback),
                    std::move(options));
                connection->start();
                // The stop function shares ownership of the connection, so the caller must keep it
                // for as long as events are wanted and call it to end them.
                return [connection] { connection->stop(); };
            });
    },
    /*keepAlive=*/true};

const core::state::Provider<std::chrono::milliseconds> notificationAnswerRetryDelayProvider {
    "notificationAnswerRetryDelay",
    [](Ref &) { return std::make_shared<std::chrono::milliseconds>(1000); },
    /*keepAlive=*/true};

ChosenCallDevices chosenCallDevices(core::state::Container &container)
{
    ChosenCallDevices chosen;
    // Without a settings controller the fields stay empty, which stands for the default devices.
    if (const auto controller = container.read(settings::settingsControllerProvider)) {
        const auto &settings = controller->settings();
        chosen.audio = {settings.callInputDevice, settings.callOutputDevice};
        chosen.camera = settings.callCameraDevice;
    }
    return chosen;
}

const core::state::Provider<CallMediaFactory> callMediaFactoryProvider {"callMediaFactory",
    [](Ref &ref) {
        return std::make_shared<CallMediaFactory>(
            [container = &ref.container()](std::vector<IceServerConfig> servers,
                bool relayOnly) -> QCoro::Task<std::shared_ptr<CallMedia>> {
                // The devices as the settings name them when the call opens its media.
                auto chosen = chosenCallDevices(*container);
                co_return co_await openCallMedia(std::move(servers), relayOnly,
                    std::move(chosen.audio), std::move(chosen.camera));
            });
    },
    /*keepAlive=*/true};

const core::state::Provider<CallController> callControllerProvider {"callController",
    [](Ref &ref) {
        auto controller
            = std::make_shared<CallController>(ref.container(), ref.read(callClockProvider));
        // Connected before build(), so a session change raised while building is passed on too.
        // The controller is also the context object, so the connection ends with it.
        QObject::connect(controller.get(), &CallController::sessionChanged, controller.get(),
            [container = &ref.container()] { container->notifyChanged(callControllerProvider); });
        controller->build();
        // A weak pointer keeps this hook from extending the controller's life; if the controller
        // is already gone there is nothing to dispose.
        ref.onDispose([weak = std::weak_ptr(controller)] {
            if (const auto held = weak.lock())
                held->dispose();
        });
        return controller;
    },
    /*keepAlive=*/true};

} // namespace calls
