#include "features/calls/domain/call_failure.h"
#include "features/calls/group/sfu_group_call_controller.h"

namespace calls {

using core::state::Ref;

const core::state::Provider<GroupCallMediaFactory> groupCallMediaFactoryProvider {
    "groupCallMediaFactory",
    [](Ref &) {
        // The media-unit media is not built yet: a run that reaches its media
        // ends with this.
        return std::make_shared<GroupCallMediaFactory>(
            [](bool video) -> QCoro::Task<std::shared_ptr<GroupCallMedia>> {
                (void)video;
                throw CallFailure("SFU пока недоступен. Личные звонки продолжают работать.");
                co_return std::shared_ptr<GroupCallMedia>();
            });
    },
    /*keepAlive=*/true};

const core::state::Provider<SfuGroupCallController> sfuGroupCallControllerProvider {
    "sfuGroupCallController",
    [](Ref &ref) {
        auto controller = std::make_shared<SfuGroupCallController>(
            ref.container(), ref.read(callClockProvider));
        QObject::connect(controller.get(), &SfuGroupCallController::sessionChanged,
            controller.get(), [container = &ref.container()] {
                container->notifyChanged(sfuGroupCallControllerProvider);
            });
        controller->build();
        ref.onDispose([weak = std::weak_ptr(controller)] {
            if (const auto held = weak.lock())
                held->dispose();
        });
        return controller;
    },
    /*keepAlive=*/true};

} // namespace calls
