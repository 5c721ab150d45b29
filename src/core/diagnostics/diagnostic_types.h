#pragma once

#include <QString>
#include <optional>
#include <string>
#include <string_view>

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
    // A panic unlock whose alert material could not be built; the unlock itself goes on.
    emergencyAttemptExpired,
    emergencyBuildFailed,
    emergencyOffline,
    emergencyPacketInvalid,
    emergencyPreparationInvalid,
    emergencyPrepareRefused,
    emergencyRecipientKeyMoved,
    emergencyRecipientUnconfirmed,
    emergencySettingsRejected,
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
// The failure whose wire code this is, none for any other text.
std::optional<DiagnosticFailure> failureOfWireCode(std::string_view code);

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
