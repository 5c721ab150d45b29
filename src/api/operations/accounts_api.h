// The accounts area: registration, user search, the own profile and display name, profile
// request keys and avatars. Callers put "Authorization" into the options' headers for every
// operation but registerUser; the operations add no credential of their own.
#pragma once

#include "api/model/avatar.h"
#include "api/model/profile_request_key.h"
#include "api/model/register_user.h"
#include "api/model/user_profile.h"
#include "api/model/user_search.h"
#include "api/operations/call.h"

#include <memory>
#include <string_view>

namespace api {

class AccountsApi
{
public:
    AccountsApi(std::shared_ptr<core::HttpClient> client, const SerializerRegistry &serializers);

    // POST /api/v1/users, no security.
    QCoro::Task<Response<RegisterUserResponse>> registerUser(
        const RegisterUserRequest &registerUserRequest, CallOptions options = {}) const;
    // GET /api/v1/users?query=
    QCoro::Task<Response<SearchUsersResponse>> searchUsers(
        std::string_view query, CallOptions options = {}) const;
    // GET /api/v1/profile
    QCoro::Task<Response<GetProfileResponse>> getProfile(CallOptions options = {}) const;
    // PUT /api/v1/profile/display-name
    QCoro::Task<Response<UpdateDisplayNameResponse>> updateDisplayName(
        const UpdateDisplayNameRequest &updateDisplayNameRequest, CallOptions options = {}) const;
    // GET /api/v1/users/{userId}/request-key
    QCoro::Task<Response<ProfileRequestKeyResponse>> getProfileRequestKey(
        std::string_view userId, CallOptions options = {}) const;
    // PUT /api/v1/profile/request-key
    QCoro::Task<Response<ProfileRequestKeyResponse>> publishProfileRequestKey(
        const PublishProfileRequestKeyRequest &publishProfileRequestKeyRequest,
        CallOptions options = {}) const;
    // POST /api/v1/profile/request-keys/{keyId}/revoke, no body.
    QCoro::Task<Response<RevokeProfileRequestKeyResponse>> revokeProfileRequestKey(
        std::string_view keyId, CallOptions options = {}) const;
    // PUT /api/v1/profile/avatar
    QCoro::Task<Response<UpdateAvatarResponse>> updateAvatar(
        const UpdateAvatarRequest &updateAvatarRequest, CallOptions options = {}) const;
    // DELETE /api/v1/profile/avatar
    QCoro::Task<Response<DeleteAvatarResponse>> deleteAvatar(CallOptions options = {}) const;
    // GET /api/v1/users/{userId}/avatars/{avatarId}
    QCoro::Task<Response<GetAvatarResponse>> getAvatar(
        std::string_view userId, std::string_view avatarId, CallOptions options = {}) const;

private:
    Call call(const char *method, std::string_view path, Security security) const;

    std::shared_ptr<core::HttpClient> m_client;
    const SerializerRegistry &m_serializers;
};

} // namespace api
