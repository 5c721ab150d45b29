#include "api/operations/devices_api.h"

namespace api {

namespace {

const QByteArray kLinkSecretHeader = "X-Link-Secret";

} // namespace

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
    Call c(m_client, m_serializers, "DELETE", "/api/v1/devices/{deviceId}", Security::DeviceSecret);
    c.path("deviceId", deviceId);
    return std::move(c).send<DeviceResponse>(std::move(options));
}

QCoro::Task<Response<DeviceResponse>> DevicesApi::updateCurrentDevice(
    const UpdateDeviceRequest &updateDeviceRequest, CallOptions options) const
{
    Call c(m_client, m_serializers, "PUT", "/api/v1/devices/current", Security::DeviceSecret);
    c.body(updateDeviceRequest);
    return std::move(c).send<DeviceResponse>(std::move(options));
}

QCoro::Task<Response<LinkResponse>> DevicesApi::createDeviceLink(
    const CreateLinkRequest &createLinkRequest, CallOptions options) const
{
    Call c(m_client, m_serializers, "POST", "/api/v1/links", Security::None);
    c.body(createLinkRequest);
    return std::move(c).send<LinkResponse>(std::move(options));
}

QCoro::Task<Response<LinkResponse>> DevicesApi::joinDeviceLink(
    std::string_view linkId, const JoinLinkRequest &joinLinkRequest, CallOptions options) const
{
    Call c(m_client, m_serializers, "POST", "/api/v1/links/{linkId}/join", Security::None);
    c.path("linkId", linkId).body(joinLinkRequest);
    return std::move(c).send<LinkResponse>(std::move(options));
}

QCoro::Task<Response<LinkResponse>> DevicesApi::getDeviceLink(std::string_view linkId,
    const std::optional<std::string> &xLinkSecret, CallOptions options) const
{
    Call c(m_client, m_serializers, "GET", "/api/v1/links/{linkId}", Security::None);
    c.path("linkId", linkId).header(kLinkSecretHeader, xLinkSecret);
    return std::move(c).send<LinkResponse>(std::move(options));
}

QCoro::Task<Response<LinkResponse>> DevicesApi::approveDeviceLink(std::string_view linkId,
    const ApproveLinkRequest &approveLinkRequest, CallOptions options) const
{
    Call c(
        m_client, m_serializers, "POST", "/api/v1/links/{linkId}/approve", Security::DeviceSecret);
    c.path("linkId", linkId).body(approveLinkRequest);
    return std::move(c).send<LinkResponse>(std::move(options));
}

QCoro::Task<Response<LinkResponse>> DevicesApi::completeDeviceLink(std::string_view linkId,
    std::string_view xLinkSecret, const CompleteLinkRequest &completeLinkRequest,
    CallOptions options) const
{
    Call c(m_client, m_serializers, "POST", "/api/v1/links/{linkId}/complete", Security::None);
    c.path("linkId", linkId).header(kLinkSecretHeader, xLinkSecret).body(completeLinkRequest);
    return std::move(c).send<LinkResponse>(std::move(options));
}

QCoro::Task<Response<LinkResponse>> DevicesApi::cancelDeviceLink(std::string_view linkId,
    const std::optional<std::string> &xLinkSecret, CallOptions options) const
{
    Call c(m_client, m_serializers, "DELETE", "/api/v1/links/{linkId}", Security::None);
    c.path("linkId", linkId).header(kLinkSecretHeader, xLinkSecret);
    return std::move(c).send<LinkResponse>(std::move(options));
}

} // namespace api
