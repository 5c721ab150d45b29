#pragma once

#include "features/emergency/domain/emergency_settings_records.h"
#include "features/emergency/domain/emergency_statements.h"

#include <cstdint>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>

namespace emergency {

// The alert settings endpoint. Implemented by EmergencySettingsApi.
class EmergencySettingsGateway
{
public:
    virtual ~EmergencySettingsGateway() = default;

    // None while the account has no settings.
    virtual QCoro::Task<std::optional<EmergencySettingsEnvelope>> get() = 0;
    // The envelope's revision must be `expectedRevision` + 1; answers it as the server stored it.
    virtual QCoro::Task<EmergencySettingsEnvelope> update(
        EmergencySettingsEnvelope envelope, std::int64_t expectedRevision)
        = 0;
};

// One certificate of a device of the own account; none when that serial was never published.
class EmergencySettingsCertificateResolver
{
public:
    virtual ~EmergencySettingsCertificateResolver() = default;
    virtual QCoro::Task<std::optional<EmergencyDeviceKeyCertificate>> resolve(
        std::string deviceId, std::int64_t serial)
        = 0;
};

} // namespace emergency
