#pragma once

#include "api/model/emergency_keys.h"
#include "features/emergency/domain/emergency_statements.h"

namespace emergency {

// Wire records to the application's types and back, field by field; nothing is checked here.
struct EmergencyKeyWire
{
    static EmergencyIdentityDeclaration identity(const api::EmergencyIdentityEnvelope &wire);
    static EmergencyDeviceKeyCertificate certificate(const api::EmergencyDeviceCertificate &wire);
    static api::EmergencyIdentityEnvelope envelope(const EmergencyIdentityDeclaration &declaration);
    static api::EmergencyDeviceCertificate wire(const EmergencyDeviceKeyCertificate &certificate);
};

} // namespace emergency
