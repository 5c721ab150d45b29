/*
 * Registers the factory that opens group call media and the controller that runs group calls. Both
 * are kept alive, and the controller's session changes are passed on to the provider's listeners
 * through the container.
 */
#include "features/calls/controller/call_providers.h"
#include "features/calls/group/sfu_group_call_controller.h"
#include "features/calls/group/sfu_group_media.h"

namespace calls {

using core::state::Ref;

const core::state::Provider<GroupCallMediaFactory> groupCallMediaFactoryProvider {
    "groupCallMediaFactory",
    [](Ref &ref) {
        return std::make_shared<GroupCallMediaFactory>(
            [container = &ref.container()](
                bool video) -> QCoro::Task<std::shared_ptr<GroupCallMedia>> {
                // The devices the settings name when the media opens.
                auto chosen = chosenCallDevices(*container);
                // The device choice is read on each opening, so a changed setting takes effect
                // with the next media, not in one already open.
                auto opening
                    = SfuGroupMedia::open(video, std::move(chosen.camera), std::move(chosen.audio));
                co_return co_await std::move(opening);
            });
    },
    /*keepAlive=*/true};

const core::state::Provider<SfuGroupCallController> sfuGroupCallControllerProvider {
    "sfuGroupCallController",
    [](Ref &ref) {
        auto controller = std::make_shared<SfuGroupCallController>(
            ref.container(), ref.read(callClockProvider));
        // Connected before build(), so a session change emitted while building is already passed
        // on.
        QObject::connect(controller.get(), &SfuGroupCallController::sessionChanged,
            controller.get(), [container = &ref.container()] {
                container->notifyChanged(sfuGroupCallControllerProvider);
            });
        controller->build();
        // A weak reference keeps this hook from prolonging the controller's life.
        ref.onDispose([weak = std::weak_ptr(controller)] {
            if (const auto held = weak.lock())
                held->dispose();
        });
        return controller;
    },
    /*keepAlive=*/true};

} // namespace calls
