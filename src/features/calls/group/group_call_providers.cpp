#include "features/calls/group/sfu_group_call_controller.h"
#include "features/calls/group/sfu_group_media.h"
#include "features/settings/application/settings_providers.h"

namespace calls {

using core::state::Ref;

const core::state::Provider<GroupCallMediaFactory> groupCallMediaFactoryProvider {
    "groupCallMediaFactory",
    [](Ref &ref) {
        return std::make_shared<GroupCallMediaFactory>(
            [container = &ref.container()](
                bool video) -> QCoro::Task<std::shared_ptr<GroupCallMedia>> {
                // The devices the settings name when the media opens.
                const auto controller = container->read(settings::settingsControllerProvider);
                CallAudioDevices devices;
                std::string camera;
                if (controller) {
                    const auto &chosen = controller->settings();
                    devices = {chosen.callInputDevice, chosen.callOutputDevice};
                    camera = chosen.callCameraDevice;
                }
                auto opening = SfuGroupMedia::open(video, std::move(camera), std::move(devices));
                co_return co_await std::move(opening);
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
