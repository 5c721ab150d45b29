#pragma once

#include "features/emergency/domain/emergency_account_store_copy.h"

#include <cstdint>
#include <optional>
#include <qcoro/qcorotask.h>

namespace emergency {

// The shared account store endpoint. Implemented by EmergencyAccountStoreApi.
class EmergencyAccountStoreGateway
{
public:
    virtual ~EmergencyAccountStoreGateway() = default;

    // None while the account has no store.
    virtual QCoro::Task<std::optional<EmergencyAccountStoreCopy>> get() = 0;
    // `copy.version` must be `expectedVersion` + 1; answers the copy as the server stored it.
    virtual QCoro::Task<EmergencyAccountStoreCopy> put(
        EmergencyAccountStoreCopy copy, std::int64_t expectedVersion)
        = 0;
};

} // namespace emergency
