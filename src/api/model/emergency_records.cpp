/*
 * Enters the emergency records into the serializer registry, grouped by area: device keys and
 * identities, pre-key pools, settings with the account store, and the inbox. Each record type is
 * named once as a template argument, and the registry passed in is the only state touched.
 */
#include "api/model/emergency_inbox.h"
#include "api/model/emergency_keys.h"
#include "api/model/emergency_prekeys.h"
#include "api/model/emergency_settings.h"
#include "api/model/record_areas.h"
#include "api/serializer_registry.h"

namespace api {

// Nested records get their own entry beside the ones that hold them, and containers may come
// first: EmergencySettingsResponse is added before EmergencySettingsEnvelope, and that before
// EmergencyTarget. A new record in these areas needs its own line here.
void registerEmergencyRecords(SerializerRegistry &registry)
{
    // Device keys and identities.
    registry.add<EmergencyDeviceCertificate>();
    registry.add<PublishEmergencyDeviceKeyRequest>();
    registry.add<EmergencyKeysResponse>();
    registry.add<EmergencyDeviceKeyResponse>();
    registry.add<EmergencyIdentityEnvelope>();
    registry.add<PublishEmergencyIdentityRequest>();
    registry.add<EmergencyIdentityResponse>();
    registry.add<EmergencyKeyErrors>();
    registry.add<RevokeEmergencyDeviceKeyRequest>();
    // Pre-key pools, readiness and the preparation of an attempt.
    registry.add<EmergencyPreparationResponse>();
    registry.add<ReservedEmergencyPreKey>();
    registry.add<EmergencyPublicPreKey>();
    registry.add<PublishEmergencyPreKeysRequest>();
    registry.add<EmergencyRecipientReadinessResponse>();
    // Alert settings and the shared account store.
    registry.add<EmergencySettingsResponse>();
    registry.add<EmergencySettingsErrors>();
    registry.add<EmergencySettingsEnvelope>();
    registry.add<EmergencyTarget>();
    registry.add<UpdateEmergencySettingsRequest>();
    registry.add<EmergencyAccountStoreResponse>();
    registry.add<EmergencyAccountStoreErrors>();
    registry.add<EmergencyAccountStoreEnvelope>();
    registry.add<PutEmergencyAccountStoreRequest>();
    // The inbox.
    registry.add<EmergencyPageResponse>();
    registry.add<EmergencyPage>();
    registry.add<EncryptedPanicAlert>();
    registry.add<EmergencyInboxErrors>();
    registry.add<PanicAlertActionResponse>();
}

} // namespace api
