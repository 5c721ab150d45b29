/*
 * Registers the PIN records with the serializer registry in groups: the legacy account PIN, the
 * device PIN with its attempts and sessions, the alert material that goes with a finish request,
 * and the device PIN configuration. Each type is passed as a template argument in a call of its
 * own, and the calls share nothing but the registry.
 */
#include "api/model/device_pin.h"
#include "api/model/device_pin_configuration.h"
#include "api/model/emergency_material.h"
#include "api/model/pin.h"
#include "api/model/record_areas.h"
#include "api/serializer_registry.h"

namespace api {

// Records from several headers meet in this one area function, so a record added to one of them
// gets its line here and not in a new function.
void registerPinRecords(SerializerRegistry &registry)
{
    // Legacy account PIN.
    registry.add<PinStatusResponse>();
    // PinStatus is the `status` member of PinStatusResponse and still has an entry of its own, as
    // do the error records nested in the legacy responses below.
    registry.add<PinStatus>();
    registry.add<ConfigurePinRequest>();
    registry.add<ConfigurePinResponse>();
    registry.add<ConfigurePinErrors>();
    registry.add<ChangePinRequest>();
    registry.add<ChangePinResponse>();
    registry.add<ChangePinErrors>();
    registry.add<RemovePinResponse>();
    // Device PIN: status, attempts and sessions.
    registry.add<DevicePinStatusResponse>();
    registry.add<DevicePinStatus>();
    registry.add<PreparePinAttemptRequest>();
    registry.add<PreparePinAttemptResponse>();
    registry.add<PreparedPinAttempt>();
    registry.add<BeginPinAttemptRequest>();
    registry.add<BeginPinAttemptResponse>();
    registry.add<PinChallenge>();
    registry.add<FinishPinAttemptRequest>();
    registry.add<PinAccessResponse>();
    registry.add<PinAccess>();
    registry.add<PinAttemptErrors>();
    registry.add<RenewPinSessionRequest>();
    registry.add<ClosePinSessionRequest>();
    registry.add<ClosePinSessionResponse>();
    // The alert material of a finish request.
    registry.add<EmergencyMaterial>();
    registry.add<EmergencyPacket>();
    // Device PIN configuration.
    registry.add<PreparePinConfigurationRequest>();
    registry.add<PinConfigurationResponse>();
    registry.add<PinConfigurationTicket>();
    registry.add<PinConfigurationErrors>();
    registry.add<RegisterDevicePinRequest>();
    registry.add<RegisterDevicePinResponse>();
    registry.add<DevicePinRegistration>();
    registry.add<StageDevicePinRequest>();
    registry.add<StageDevicePinResponse>();
    registry.add<StagedDevicePin>();
    registry.add<ActivateDevicePinRequest>();
    registry.add<DevicePinConfigurationResponse>();
    registry.add<RemoveDevicePinRequest>();
    registry.add<UnprotectedPinRecoveryResponse>();
    registry.add<UnprotectedPinRecovery>();
}

} // namespace api
