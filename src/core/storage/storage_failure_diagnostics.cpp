/*
 * Turns a caught exception into one of a few fixed codes, by its type and, for keychain failures,
 * by status and then by words in the cause. The cause is only searched and never becomes part of
 * the result.
 */
#include "core/storage/storage_failure_diagnostics.h"

#include "core/failure/failure.h"
#include "core/storage/keychain_failure.h"

#include <nlohmann/json.hpp>
#include <qt6keychain/keychain.h>

namespace core {

namespace {

std::string platformCode(const KeychainFailure &failure)
{
    const std::string &text = failure.cause();
    const auto has = [&](const char *word) { return text.find(word) != std::string::npos; };
    // Other platforms' secure stores name these failures; ours never does, but the codes are
    // shared by every installation's reports.
    if (has("KeyPermanentlyInvalidatedException"))
        return "STORAGE_KEY_INVALIDATED";
    if (has("UnrecoverableKeyException"))
        return "STORAGE_KEY_UNAVAILABLE";
    if (has("AEADBadTagException") || has("BadPaddingException"))
        return "STORAGE_DECRYPTION_FAILED";
    return "STORAGE_PLATFORM_ERROR";
}

} // namespace

std::string StorageFailureDiagnostics::code(std::exception_ptr error)
{
    // Rethrowing a null exception_ptr is undefined behaviour, so it gets the general code here.
    if (!error)
        return "STORAGE_LOAD_FAILED";
    try {
        std::rethrow_exception(error);
    } catch (const KeychainFailure &e) {
        // The status decides before the text does: status 5 gives the plugin code whatever the
        // cause says, while status 7 with "read: injected failure" matches no word and ends as
        // STORAGE_PLATFORM_ERROR.
        if (e.status() == QKeychain::NoBackendAvailable)
            return "STORAGE_PLUGIN_UNAVAILABLE";
        return platformCode(e);
    } catch (const FormatError &) {
        return "STORAGE_FORMAT_INVALID";
    } catch (const nlohmann::json::exception &) {
        return "STORAGE_FORMAT_INVALID";
    } catch (...) {
        return "STORAGE_LOAD_FAILED";
    }
}

} // namespace core
