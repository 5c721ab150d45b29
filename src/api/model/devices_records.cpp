/*
 * Adds the device and device-link records to the registry it is given, one call per type, with
 * nested records such as DeviceItem and DeviceErrors entered in their own right beside the
 * responses that hold them.
 */
#include "api/model/device_links.h"
#include "api/model/devices.h"
#include "api/model/record_areas.h"
#include "api/serializer_registry.h"

namespace api {

void registerDevicesRecords(SerializerRegistry &registry)
{
    registry.add<DevicesResponse>();
    registry.add<DeviceItem>();
    registry.add<DeviceResponse>();
    registry.add<DeviceErrors>();
    registry.add<UpdateDeviceRequest>();
    registry.add<CreateLinkRequest>();
    registry.add<JoinLinkRequest>();
    registry.add<ApproveLinkRequest>();
    registry.add<CompleteLinkRequest>();
    registry.add<LinkResponse>();
    registry.add<LinkStatus>();
    registry.add<LinkErrors>();
    registry.add<ClaimLinkRequest>(); // no operation sends it
}

} // namespace api
