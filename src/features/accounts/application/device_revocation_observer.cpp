#include "features/accounts/application/device_revocation_observer.h"

#include "core/network/http_client_provider.h"
#include "core/state/container.h"
#include "features/accounts/application/account_providers.h"

#include <QTimer>
#include <memory>

namespace accounts {

bool isDeviceRevokedAnswer(const core::HttpFailure &failure)
{
    const auto &response = failure.response();
    return response && response->status == 401 && failure.responseCode() == "deviceRevoked";
}

void scheduleDeviceRevoked(core::state::Container &container)
{
    // Not inside the caller's stack: the interceptor runs in the middle of a failing request.
    // A controller let go of meanwhile ignores the call.
    QTimer::singleShot(0,
        [controller = container.read(accountControllerProvider)] { controller->deviceRevoked(); });
}

const core::state::Provider<DeviceRevocationObserver> deviceRevocationObserverProvider {
    "deviceRevocationObserver", [](core::state::Ref &ref) {
        const auto client = ref.watch(core::httpClientProvider);
        // The container outlives its holders; `alive` stops a timer queued just before the end.
        auto alive = std::make_shared<bool>(true);
        const auto id = client->addErrorInterceptor(
            [container = &ref.container(), alive](const core::HttpFailure &failure) {
                if (*alive && isDeviceRevokedAnswer(failure))
                    scheduleDeviceRevoked(*container);
            });
        ref.onDispose([weak = std::weak_ptr<core::HttpClient>(client), id, alive] {
            *alive = false;
            if (const auto client = weak.lock())
                client->removeErrorInterceptor(id);
        });
        return std::make_shared<DeviceRevocationObserver>();
    }};

} // namespace accounts
