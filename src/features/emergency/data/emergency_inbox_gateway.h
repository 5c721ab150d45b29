#pragma once

#include "features/emergency/domain/emergency_alert.h"

#include <cstdint>
#include <qcoro/qcorotask.h>
#include <string>

namespace emergency {

// The emergency inbox endpoints as the receiving side uses them. Implemented by
// EmergencyInboxApi; tests stand in for it. Failures are EmergencyInboxFailure.
class EmergencyInboxGateway
{
public:
    virtual ~EmergencyInboxGateway() = default;

    virtual QCoro::Task<EmergencyInboxPage> list(std::int64_t after) = 0;
    virtual QCoro::Task<> saved(std::string alertId) = 0;
    virtual QCoro::Task<> remove(std::string alertId) = 0;
};

} // namespace emergency
