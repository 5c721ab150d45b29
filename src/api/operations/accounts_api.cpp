#include "api/operations/accounts_api.h"

namespace api {

AccountsApi::AccountsApi(
    std::shared_ptr<core::HttpClient> client, const SerializerRegistry &serializers)
    : m_client(std::move(client))
    , m_serializers(serializers)
{ }

Call AccountsApi::call(const char *method, std::string_view path, Security security) const
{
    return Call(m_client, m_serializers, method, path, security);
}

QCoro::Task<Response<RegisterUserResponse>> AccountsApi::registerUser(
    const RegisterUserRequest &registerUserRequest, CallOptions options) const
{
    auto c = call("POST", "/api/v1/users", Security::None);
    c.body(registerUserRequest);
    return std::move(c).send<RegisterUserResponse>(std::move(options));
}

QCoro::Task<Response<SearchUsersResponse>> AccountsApi::searchUsers(
    std::string_view query, CallOptions options) const
{
    auto c = call("GET", "/api/v1/users", Security::DeviceSecret);
    c.query("query", query);
    return std::move(c).send<SearchUsersResponse>(std::move(options));
}

QCoro::Task<Response<GetProfileResponse>> AccountsApi::getProfile(CallOptions options) const
{
    return call("GET", "/api/v1/profile", Security::DeviceSecret)
        .send<GetProfileResponse>(std::move(options));
}

QCoro::Task<Response<UpdateDisplayNameResponse>> AccountsApi::updateDisplayName(
    const UpdateDisplayNameRequest &updateDisplayNameRequest, CallOptions options) const
{
    auto c = call("PUT", "/api/v1/profile/display-name", Security::DeviceSecret);
    c.body(updateDisplayNameRequest);
    return std::move(c).send<UpdateDisplayNameResponse>(std::move(options));
}

QCoro::Task<Response<ProfileRequestKeyResponse>> AccountsApi::getProfileRequestKey(
    std::string_view userId, CallOptions options) const
{
    auto c = call("GET", "/api/v1/users/{userId}/request-key", Security::DeviceSecret);
    c.path("userId", userId);
    return std::move(c).send<ProfileRequestKeyResponse>(std::move(options));
}

QCoro::Task<Response<ProfileRequestKeyResponse>> AccountsApi::publishProfileRequestKey(
    const PublishProfileRequestKeyRequest &publishProfileRequestKeyRequest,
    CallOptions options) const
{
    auto c = call("PUT", "/api/v1/profile/request-key", Security::DeviceSecret);
    c.body(publishProfileRequestKeyRequest);
    return std::move(c).send<ProfileRequestKeyResponse>(std::move(options));
}

QCoro::Task<Response<RevokeProfileRequestKeyResponse>> AccountsApi::revokeProfileRequestKey(
    std::string_view keyId, CallOptions options) const
{
    auto c = call("POST", "/api/v1/profile/request-keys/{keyId}/revoke", Security::DeviceSecret);
    c.path("keyId", keyId);
    return std::move(c).send<RevokeProfileRequestKeyResponse>(std::move(options));
}

QCoro::Task<Response<UpdateAvatarResponse>> AccountsApi::updateAvatar(
    const UpdateAvatarRequest &updateAvatarRequest, CallOptions options) const
{
    auto c = call("PUT", "/api/v1/profile/avatar", Security::DeviceSecret);
    c.body(updateAvatarRequest);
    return std::move(c).send<UpdateAvatarResponse>(std::move(options));
}

QCoro::Task<Response<DeleteAvatarResponse>> AccountsApi::deleteAvatar(CallOptions options) const
{
    return call("DELETE", "/api/v1/profile/avatar", Security::DeviceSecret)
        .send<DeleteAvatarResponse>(std::move(options));
}

QCoro::Task<Response<GetAvatarResponse>> AccountsApi::getAvatar(
    std::string_view userId, std::string_view avatarId, CallOptions options) const
{
    auto c = call("GET", "/api/v1/users/{userId}/avatars/{avatarId}", Security::DeviceSecret);
    c.path("userId", userId).path("avatarId", avatarId);
    return std::move(c).send<GetAvatarResponse>(std::move(options));
}

} // namespace api
