/*
 * Rethrows a stored exception to recover its type and maps the keychain status to a probe failure;
 * other statuses and other exception types end as Unavailable.
 */
#include "keychain_classifier.h"

#include "core/storage/keychain_failure.h"

namespace app {

KeychainProbeFailure classifyKeychainFailure(std::exception_ptr error)
{
    try {
        // The pointer must hold an exception: rethrowing a null one is undefined behaviour.
        std::rethrow_exception(error);
    } catch (const core::KeychainFailure &e) {
        switch (e.status()) {
        case core::keychain_status::kNoService:
            return KeychainProbeFailure::MissingEntitlement;
        case core::keychain_status::kAccessDenied:
        case core::keychain_status::kAccessDeniedByUser:
            return KeychainProbeFailure::Locked;
        default:
            break;
        }
    } catch (...) { }
    return KeychainProbeFailure::Unavailable;
}

} // namespace app
