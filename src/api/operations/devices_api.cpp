/*
 * Sends the requests that manage an account's devices and link a new one. Each method builds its
 * Call directly instead of through a shared helper, because the declared security differs between
 * operations. The link operations all return LinkResponse; after creation, the caller passes the
 * linkId to each step again, and this object remembers neither the link nor its secret.
 */
#include "api/operations/devices_api.h"

namespace api {

namespace {

// Shared by getDeviceLink, completeDeviceLink and cancelDeviceLink, so the three cannot drift
// apart in the header name they send.
const QByteArray kLinkSecretHeader = "X-Link-Secret";

} // namespace

// The registry is kept by reference, so it must stay alive for as long as this object is used.
DevicesApi::DevicesApi(
    std::shared_ptr<core::HttpClient> client, const SerializerRegistry &serializers)
    : m_client(std::move(client))
    , m_serializers(serializers)
{ }

QCoro::Task<Response<DevicesResponse>> DevicesApi::listDevices(CallOptions options) const
{
    return Call(m_client, m_serializers, "GET", "/api/v1/devices", Security::DeviceSecret)
        .send<DevicesResponse>(std::move(options));
}

QCoro::Task<Response<DeviceResponse>> DevicesApi::revokeDevice(
    std::string_view deviceId, CallOptions options) const
{
    return Call(
        m_client, m_serializers, "DELETE", "/api/v1/devices/{deviceId}", Security::DeviceSecret)
        .path("deviceId", deviceId)
        .send<DeviceResponse>(std::move(options));
}

QCoro::Task<Response<DeviceResponse>> DevicesApi::updateCurrentDevice(
    const UpdateDeviceRequest &updateDeviceRequest, CallOptions options) const
{
    return Call(m_client, m_serializers, "PUT", "/api/v1/devices/current", Security::DeviceSecret)
        .body(updateDeviceRequest)
        .send<DeviceResponse>(std::move(options));
}

QCoro::Task<Response<LinkResponse>> DevicesApi::createDeviceLink(
    const CreateLinkRequest &createLinkRequest, CallOptions options) const
{
    // Security::None describes what the operation declares. The options still go to send() as the
    // caller filled them, with any headers they hold.
    return Call(m_client, m_serializers, "POST", "/api/v1/links", Security::None)
        .body(createLinkRequest)
        .send<LinkResponse>(std::move(options));
}

QCoro::Task<Response<LinkResponse>> DevicesApi::joinDeviceLink(
    std::string_view linkId, const JoinLinkRequest &joinLinkRequest, CallOptions options) const
{
    return Call(m_client, m_serializers, "POST", "/api/v1/links/{linkId}/join", Security::None)
        .path("linkId", linkId)
        .body(joinLinkRequest)
        .send<LinkResponse>(std::move(options));
}

// Serves both sides of a link: the new device passes its secret, while an existing device leaves
// the optional empty and identifies itself through the options.
QCoro::Task<Response<LinkResponse>> DevicesApi::getDeviceLink(std::string_view linkId,
    const std::optional<std::string> &xLinkSecret, CallOptions options) const
{
    return Call(m_client, m_serializers, "GET", "/api/v1/links/{linkId}", Security::None)
        .path("linkId", linkId)
        .header(kLinkSecretHeader, xLinkSecret)
        .send<LinkResponse>(std::move(options));
}

QCoro::Task<Response<LinkResponse>> DevicesApi::approveDeviceLink(std::string_view linkId,
    const ApproveLinkRequest &approveLinkRequest, CallOptions options) const
{
    // The one link step that declares the device secret, since the approval comes from a device
    // that already has credentials.
    return Call(
        m_client, m_serializers, "POST", "/api/v1/links/{linkId}/approve", Security::DeviceSecret)
        .path("linkId", linkId)
        .body(approveLinkRequest)
        .send<LinkResponse>(std::move(options));
}

// The secret is a plain string_view here, not an optional as in getDeviceLink and
// cancelDeviceLink, so a caller cannot leave the argument out.
QCoro::Task<Response<LinkResponse>> DevicesApi::completeDeviceLink(std::string_view linkId,
    std::string_view xLinkSecret, const CompleteLinkRequest &completeLinkRequest,
    CallOptions options) const
{
    return Call(m_client, m_serializers, "POST", "/api/v1/links/{linkId}/complete", Security::None)
        .path("linkId", linkId)
        .header(kLinkSecretHeader, xLinkSecret)
        .body(completeLinkRequest)
        .send<LinkResponse>(std::move(options));
}

QCoro::Task<Response<LinkResponse>> DevicesApi::cancelDeviceLink(std::string_view linkId,
    const std::optional<std::string> &xLinkSecret, CallOptions options) const
{
    // Same route as getDeviceLink; DELETE in place of GET is what makes it a cancellation.
    return Call(m_client, m_serializers, "DELETE", "/api/v1/links/{linkId}", Security::None)
        .path("linkId", linkId)
        .header(kLinkSecretHeader, xLinkSecret)
        .send<LinkResponse>(std::move(options));
}

} // namespace api
