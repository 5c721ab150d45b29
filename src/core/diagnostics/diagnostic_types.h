#pragma once

#include <QString>
#include <string>

namespace core {

// Where a reported failure happened; sent as "stage".
enum class DiagnosticStage {
    accountLoad,
    chatRead,
    toolkitError,
    groupCall,
    historyUnlock,
    pinConfiguration,
    pinLoad,
    pinUnlock,
    pushRegistration,
    unhandledAsync,
};

const char *wireText(DiagnosticStage stage);

// Failures that are not exceptions, each with its wire code.
enum class DiagnosticFailure {
    pinProtocolInvalidResponse,
    pushInitializationFailed,
    pushPermissionFailed,
    pushRegistrationFailed,
    pushTokenFailed,
    sfuDuplicateMember,
    sfuEmptyMembers,
    sfuInvalidDeviceId,
    sfuInvalidEpoch,
    sfuInvalidMediaNonce,
    sfuMissingDeviceId,
    sfuMissingMediaNonce,
    sfuUnexpectedMember,
};

const char *wireCode(DiagnosticFailure failure);

inline constexpr const char *kUnhandledErrorCode = "CLIENT_UNHANDLED_ERROR";
inline constexpr const char *kStorageLoadFailedCode = "STORAGE_LOAD_FAILED";

struct DiagnosticMetadata
{
    QString appVersion;
    QString buildNumber;
    QString platform;

    // "1.4.2+57"
    QString release() const { return appVersion + u'+' + buildNumber; }
    // Three numbers of 1 to 4 digits, a build number of 1 to 9 digits, a known platform.
    bool valid() const;
};

} // namespace core
