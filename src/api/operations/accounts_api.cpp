/*
 * Turns each account operation into one Call: the private call() supplies the client, serializers,
 * method, path template and security, the operation adds its parameters or record, and send starts
 * the request. The operations are plain functions that return the task, not coroutines. Path and
 * query texts are copied and a record is serialized while the chain runs, so the arguments passed
 * by reference or view need not outlive the call, even though the answer comes later.
 */
#include "api/operations/accounts_api.h"

namespace api {

// The client is shared, but the registry is held by reference and each Call keeps a pointer to it,
// so it must outlive this object and any request still running.
AccountsApi::AccountsApi(
    std::shared_ptr<core::HttpClient> client, const SerializerRegistry &serializers)
    : m_client(std::move(client))
    , m_serializers(serializers)
{ }

// Builds a fresh Call each time, so parameters and bodies of one operation cannot leak into
// another, and requests may overlap.
Call AccountsApi::call(const char *method, std::string_view path, Security security) const
{
    return Call(m_client, m_serializers, method, path, security);
}

// Security::None just leaves the "secure" metadata list empty; headers the caller passes still go
// out.
QCoro::Task<Response<RegisterUserResponse>> AccountsApi::registerUser(
    const RegisterUserRequest &registerUserRequest, CallOptions options) const
{
    return call("POST", "/api/v1/users", Security::None)
        .body(registerUserRequest)
        .send<RegisterUserResponse>(std::move(options));
}

// The key is added even for an empty text, so the server gets an empty query rather than none. The
// text is handed on unencoded, unlike path values.
QCoro::Task<Response<SearchUsersResponse>> AccountsApi::searchUsers(
    std::string_view query, CallOptions options) const
{
    return call("GET", "/api/v1/users", Security::DeviceSecret)
        .query("query", query)
        .send<SearchUsersResponse>(std::move(options));
}

// With no body the request gets no JSON content type.
QCoro::Task<Response<GetProfileResponse>> AccountsApi::getProfile(CallOptions options) const
{
    return call("GET", "/api/v1/profile", Security::DeviceSecret)
        .send<GetProfileResponse>(std::move(options));
}

QCoro::Task<Response<UpdateDisplayNameResponse>> AccountsApi::updateDisplayName(
    const UpdateDisplayNameRequest &updateDisplayNameRequest, CallOptions options) const
{
    return call("PUT", "/api/v1/profile/display-name", Security::DeviceSecret)
        .body(updateDisplayNameRequest)
        .send<UpdateDisplayNameResponse>(std::move(options));
}

// The name given to path must match the one in braces exactly. An empty userId makes the task fail
// before anything is sent.
QCoro::Task<Response<ProfileRequestKeyResponse>> AccountsApi::getProfileRequestKey(
    std::string_view userId, CallOptions options) const
{
    return call("GET", "/api/v1/users/{userId}/request-key", Security::DeviceSecret)
        .path("userId", userId)
        .send<ProfileRequestKeyResponse>(std::move(options));
}

QCoro::Task<Response<ProfileRequestKeyResponse>> AccountsApi::publishProfileRequestKey(
    const PublishProfileRequestKeyRequest &publishProfileRequestKeyRequest,
    CallOptions options) const
{
    return call("PUT", "/api/v1/profile/request-key", Security::DeviceSecret)
        .body(publishProfileRequestKeyRequest)
        .send<ProfileRequestKeyResponse>(std::move(options));
}

QCoro::Task<Response<RevokeProfileRequestKeyResponse>> AccountsApi::revokeProfileRequestKey(
    std::string_view keyId, CallOptions options) const
{
    return call("POST", "/api/v1/profile/request-keys/{keyId}/revoke", Security::DeviceSecret)
        .path("keyId", keyId)
        .send<RevokeProfileRequestKeyResponse>(std::move(options));
}

QCoro::Task<Response<UpdateAvatarResponse>> AccountsApi::updateAvatar(
    const UpdateAvatarRequest &updateAvatarRequest, CallOptions options) const
{
    return call("PUT", "/api/v1/profile/avatar", Security::DeviceSecret)
        .body(updateAvatarRequest)
        .send<UpdateAvatarResponse>(std::move(options));
}

QCoro::Task<Response<DeleteAvatarResponse>> AccountsApi::deleteAvatar(CallOptions options) const
{
    return call("DELETE", "/api/v1/profile/avatar", Security::DeviceSecret)
        .send<DeleteAvatarResponse>(std::move(options));
}

// Values are matched to the braces by name, so the order of the two path calls does not matter. A
// userId of "a/b" goes out as "a%2Fb" and cannot shift the avatarId into another segment.
QCoro::Task<Response<GetAvatarResponse>> AccountsApi::getAvatar(
    std::string_view userId, std::string_view avatarId, CallOptions options) const
{
    return call("GET", "/api/v1/users/{userId}/avatars/{avatarId}", Security::DeviceSecret)
        .path("userId", userId)
        .path("avatarId", avatarId)
        .send<GetAvatarResponse>(std::move(options));
}

} // namespace api
