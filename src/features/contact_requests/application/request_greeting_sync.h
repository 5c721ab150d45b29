#pragma once

#include "features/contact_requests/domain/request_key.h"

#include <qcoro/qcorotask.h>
#include <string>

namespace contact_requests {

// The account's request keys kept in step with its other devices. Every step is serialized;
// the service reaches the keys only through it.
class RequestGreetingSync
{
public:
    virtual ~RequestGreetingSync() = default;
    // Brings this device's keys up to date with the account's shared record.
    virtual QCoro::Task<void> synchronize() = 0;
    // Phase one of a publication: the key to publish and the key id the server must hold now.
    virtual QCoro::Task<RequestKeyPublication> prepare(bool rotate) = 0;
    // Phase three: the server holds the key.
    virtual QCoro::Task<void> published(std::string keyId) = 0;
    virtual QCoro::Task<void> revokeCurrent() = 0;
};

} // namespace contact_requests
