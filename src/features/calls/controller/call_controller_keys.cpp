// The pairwise call keys as the controller uses them: wrapping an outgoing offer, and the
// identity that opens an incoming one, plain or wrapped.
#include "features/calls/controller/call_controller.h"
#include "features/calls/controller/call_providers.h"
#include "features/calls/controller/call_record.h"
#include "features/calls/keys/call_key_certificate.h"

namespace calls {

QCoro::Task<std::optional<std::string>> CallController::outgoingKeys(CallPtr call)
{
    (void)call;
    co_return std::nullopt;
}

std::string CallController::wrapOffer(const std::string &offer, const std::string &)
{
    return offer;
}

std::optional<std::pair<std::string, std::string>> CallController::unwrapOffer(const std::string &)
{
    return std::nullopt;
}

QCoro::Task<std::optional<CallIdentity>> CallController::incomingIdentity(
    CallPtr call, std::string certificate, bool wrapped)
{
    (void)certificate;
    if (wrapped)
        co_return std::nullopt;
    const auto source = m_container.read(callIdentityProvider);
    co_return co_await (*source)(call->peerId);
}

} // namespace calls
