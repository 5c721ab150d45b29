#include "features/calls/screens/call_screen_providers.h"

#include "features/calls/domain/call_failure.h"

namespace calls {
namespace {

class NoMediaEngine final : public CallMediaEngine
{
public:
    QCoro::Task<std::vector<CallDeviceInfo>> list() override
    {
        throw CallFailure("Нет доступа к устройствам.");
        co_return {};
    }
    QCoro::Task<std::shared_ptr<CallTestMedia>> openTestMedia(
        std::string, std::string, bool) override
    {
        throw CallFailure("Нет доступа к микрофону.");
        co_return {};
    }
    QCoro::Task<std::shared_ptr<CallVideoStream>> captureCamera(std::string) override
    {
        throw CallFailure("Нет доступа к камере.");
        co_return {};
    }
    QCoro::Task<void> releaseCamera(std::shared_ptr<CallVideoStream>) override { co_return; }
};

} // namespace

const core::state::Provider<CallMediaEngine> callMediaEngineProvider {"callMediaEngine",
    [](core::state::Ref &) { return std::make_shared<NoMediaEngine>(); },
    /*keepAlive=*/true};

} // namespace calls
