/*
 * Enters the account records into the serializer registry: sign-up, profiles and display names,
 * avatars, user search and profile request keys. One function does this on the caller's registry,
 * handing over types and no values. Nested records get entries of their own: UserProfile and
 * UpdateAvatarErrors, which sit inside UpdateAvatarResponse, are added beside it.
 */
#include "api/model/avatar.h"
#include "api/model/profile_request_key.h"
#include "api/model/record_areas.h"
#include "api/model/register_user.h"
#include "api/model/user_profile.h"
#include "api/model/user_search.h"
#include "api/serializer_registry.h"

namespace api {

void registerAccountsRecords(SerializerRegistry &registry)
{
    // The type is spelled out because add() gets no argument to deduce it from.
    registry.add<RegisterUserRequest>();
    registry.add<RegisterUserResponse>();
    registry.add<RegisteredAccount>();
    registry.add<RegistrationErrors>();
    registry.add<GetProfileResponse>();
    registry.add<UserProfile>();
    registry.add<UpdateDisplayNameRequest>();
    registry.add<UpdateDisplayNameResponse>();
    registry.add<UpdateDisplayNameErrors>();
    registry.add<UpdateAvatarRequest>();
    registry.add<UpdateAvatarResponse>();
    registry.add<UpdateAvatarErrors>();
    registry.add<DeleteAvatarResponse>();
    registry.add<GetAvatarResponse>();
    registry.add<GetAvatarErrors>();
    registry.add<SearchUsersResponse>();
    registry.add<SearchUsersErrors>();
    registry.add<UserSearchItem>();
    registry.add<ProfileRequestKeyResponse>();
    registry.add<ProfileRequestKeyErrors>();
    registry.add<PublishProfileRequestKeyRequest>();
    registry.add<RevokeProfileRequestKeyResponse>();
    registry.add<RequestProfileKey>();
}

} // namespace api
