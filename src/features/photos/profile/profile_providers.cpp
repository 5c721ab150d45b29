/*
 * Builds the client for the own profile from the active account and the shared HTTP client, then
 * the controller from that client and the avatar pipeline's shared cache. Both read their inputs
 * with watch, so the controller follows the gateway it was built on.
 */
#include "features/photos/profile/profile_providers.h"

#include "core/network/http_client_provider.h"
#include "core/state/container.h"
#include "features/accounts/application/account_providers.h"
#include "features/photos/avatars/avatar_pipeline.h"
#include "features/photos/presentation/user_avatar_model.h"
#include "features/photos/profile/profile.h"

namespace photos {

using core::state::Provider;
using core::state::Ref;

const Provider<ProfileGateway> profileGatewayProvider {
    "profileGateway", [](Ref &ref) -> std::shared_ptr<ProfileGateway> {
        const auto account = ref.watch(accounts::activeAccountProvider);
        // Refuses an inactive account just like a missing one. Because it throws instead of
        // returning null, the controller below is not built on a null gateway.
        if (!account || !account->isActive())
            throw ProfileFailure("Сначала завершите регистрацию.");
        return std::make_shared<ProfileApi>(ref.watch(core::httpClientProvider), account->id,
            std::string(account->deviceSecret.text()));
    }};

const Provider<ProfileController> profileControllerProvider {
    "profileController", [](Ref &ref) {
        const auto gateway = ref.watch(profileGatewayProvider);
        const auto images = ref.watch(avatarCacheProvider);
        return std::make_shared<ProfileController>(gateway, images->sharedCache());
    }};

} // namespace photos
