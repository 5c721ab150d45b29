// The account's devices and device links. Device operations and approveDeviceLink declare the
// device secret; the other link operations none: the new device proves itself with its poll
// secret ("X-Link-Secret"), an existing device puts "Authorization" into the options' headers.
#pragma once

#include "api/model/device_links.h"
#include "api/model/devices.h"
#include "api/operations/call.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace api {

class DevicesApi
{
public:
    DevicesApi(std::shared_ptr<core::HttpClient> client, const SerializerRegistry &serializers);

    // GET /api/v1/devices
    QCoro::Task<Response<DevicesResponse>> listDevices(CallOptions options = {}) const;
    // DELETE /api/v1/devices/{deviceId}; a device may revoke itself.
    QCoro::Task<Response<DeviceResponse>> revokeDevice(
        std::string_view deviceId, CallOptions options = {}) const;
    // PUT /api/v1/devices/current: the device whose credentials the request carries.
    QCoro::Task<Response<DeviceResponse>> updateCurrentDevice(
        const UpdateDeviceRequest &updateDeviceRequest, CallOptions options = {}) const;

    // POST /api/v1/links
    QCoro::Task<Response<LinkResponse>> createDeviceLink(
        const CreateLinkRequest &createLinkRequest, CallOptions options = {}) const;
    // POST /api/v1/links/{linkId}/join
    QCoro::Task<Response<LinkResponse>> joinDeviceLink(std::string_view linkId,
        const JoinLinkRequest &joinLinkRequest, CallOptions options = {}) const;
    // GET /api/v1/links/{linkId}; "X-Link-Secret" only when given.
    QCoro::Task<Response<LinkResponse>> getDeviceLink(std::string_view linkId,
        const std::optional<std::string> &xLinkSecret = {}, CallOptions options = {}) const;
    // POST /api/v1/links/{linkId}/approve; PIN headers, when any, come in the options' headers.
    QCoro::Task<Response<LinkResponse>> approveDeviceLink(std::string_view linkId,
        const ApproveLinkRequest &approveLinkRequest, CallOptions options = {}) const;
    // POST /api/v1/links/{linkId}/complete; "X-Link-Secret" is its only credential.
    QCoro::Task<Response<LinkResponse>> completeDeviceLink(std::string_view linkId,
        std::string_view xLinkSecret, const CompleteLinkRequest &completeLinkRequest,
        CallOptions options = {}) const;
    // DELETE /api/v1/links/{linkId}; "X-Link-Secret" only when given.
    QCoro::Task<Response<LinkResponse>> cancelDeviceLink(std::string_view linkId,
        const std::optional<std::string> &xLinkSecret = {}, CallOptions options = {}) const;

private:
    std::shared_ptr<core::HttpClient> m_client;
    const SerializerRegistry &m_serializers;
};

} // namespace api
