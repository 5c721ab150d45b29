#pragma once

#include "features/contact_requests/domain/contact_request.h"
#include "features/contact_requests/domain/request_key.h"

#include <qcoro/qcorotask.h>

namespace contact_requests {

// The contact-request operations of one registered account. Every failure is a
// contacts::ContactFailure with a ready message, the server's code and a retry time.
class ContactRequestsGateway
{
public:
    virtual ~ContactRequestsGateway() = default;
    virtual QCoro::Task<RequestPage<ContactRequest>> requests(
        std::optional<std::string> cursor, bool incoming)
        = 0;
    virtual QCoro::Task<RequestPage<RequestPeer>> blocked(std::optional<std::string> cursor) = 0;
    virtual QCoro::Task<ContactRequest> decide(std::string requestId, RequestAction action) = 0;
    virtual QCoro::Task<void> block(std::string userId, bool block) = 0;
    virtual QCoro::Task<ContactRequest> send(RequestSendAttempt attempt) = 0;
    // None when the server no longer has the request.
    virtual QCoro::Task<std::optional<ContactRequest>> get(std::string requestId) = 0;
    virtual QCoro::Task<bool> exists(std::string requestId) = 0;
    // None when the user has published no request key.
    virtual QCoro::Task<std::optional<RequestPublicKey>> key(std::string userId) = 0;
    virtual QCoro::Task<void> publishKey(RequestKeyPublication publication) = 0;
    virtual QCoro::Task<void> revokeKey(std::string keyId) = 0;
};

} // namespace contact_requests
