/*
 * Gives the provider a default factory that throws, so reading it uninstalled ends in a
 * std::logic_error, never a null port.
 */
#include "features/contact_requests/application/request_key_sharing.h"

#include <stdexcept>

namespace contact_requests {

const core::state::Provider<RequestKeySharing> requestKeySharingProvider {
    "requestKeySharing", [](core::state::Ref &) -> std::shared_ptr<RequestKeySharing> {
        throw std::logic_error("request key sharing is not installed");
    }};

} // namespace contact_requests
