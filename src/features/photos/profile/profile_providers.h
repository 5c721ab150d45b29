#pragma once

// The holders of the own profile: the client of the active account and the controller whose
// loaded profile the screens read.

#include "core/state/provider.h"

namespace photos {

class ProfileGateway;
class ProfileController;

// "Сначала завершите регистрацию." without an active account; made anew with the account or
// the HTTP client.
extern const core::state::Provider<ProfileGateway> profileGatewayProvider;
// A controller on that gateway and the account's avatar cache; its profile is loaded by the
// screen that shows it.
extern const core::state::Provider<ProfileController> profileControllerProvider;

} // namespace photos
