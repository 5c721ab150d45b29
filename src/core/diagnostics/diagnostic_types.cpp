/*
 * Translates the diagnostic enums into the fixed texts that go over the wire, and checks release
 * metadata before use. The reverse lookup for failures has no table of its own but searches
 * through the forward mapping, so the two directions cannot disagree. Both mappings return string
 * literals, which stay valid for the whole run and must not be freed. Nothing here keeps state
 * apart from patterns and a platform list that are built once.
 */
#include "core/diagnostics/diagnostic_types.h"

#include <QRegularExpression>

namespace core {

// The switch has no default on purpose-friendly grounds: compilers that check enum switches can
// then point out a stage added without a text.
const char *wireText(DiagnosticStage stage)
{
    switch (stage) {
    case DiagnosticStage::accountLoad:
        return "account_load";
    case DiagnosticStage::chatRead:
        return "chat_read";
    case DiagnosticStage::toolkitError:
        return "toolkit_error";
    case DiagnosticStage::groupCall:
        return "group_call";
    case DiagnosticStage::historyUnlock:
        return "history_unlock";
    case DiagnosticStage::pinConfiguration:
        return "pin_configuration";
    case DiagnosticStage::pinLoad:
        return "pin_load";
    case DiagnosticStage::pinUnlock:
        return "pin_unlock";
    case DiagnosticStage::pushRegistration:
        return "push_registration";
    case DiagnosticStage::unhandledAsync:
        return "unhandled_async";
    }
    // Reached only by a value outside the listed stages, for example one cast from an integer.
    return "unknown";
}

// Each code must be unique, since failureOfWireCode returns the first failure whose text matches.
const char *wireCode(DiagnosticFailure failure)
{
    switch (failure) {
    case DiagnosticFailure::emergencyAttemptExpired:
        return "EMERGENCY_ATTEMPT_EXPIRED";
    case DiagnosticFailure::emergencyBuildFailed:
        return "EMERGENCY_BUILD_FAILED";
    case DiagnosticFailure::emergencyOffline:
        return "EMERGENCY_OFFLINE";
    case DiagnosticFailure::emergencyPacketInvalid:
        return "EMERGENCY_PACKET_INVALID";
    case DiagnosticFailure::emergencyPreparationInvalid:
        return "EMERGENCY_PREPARATION_INVALID";
    case DiagnosticFailure::emergencyPrepareRefused:
        return "EMERGENCY_PREPARE_REFUSED";
    case DiagnosticFailure::emergencyRecipientKeyMoved:
        return "EMERGENCY_RECIPIENT_KEY_MOVED";
    case DiagnosticFailure::emergencyRecipientUnconfirmed:
        return "EMERGENCY_RECIPIENT_UNCONFIRMED";
    case DiagnosticFailure::emergencySettingsRejected:
        return "EMERGENCY_SETTINGS_REJECTED";
    case DiagnosticFailure::pinProtocolInvalidResponse:
        return "PIN_PROTOCOL_INVALID_RESPONSE";
    case DiagnosticFailure::pushInitializationFailed:
        return "PUSH_INITIALIZATION_FAILED";
    case DiagnosticFailure::pushPermissionFailed:
        return "PUSH_PERMISSION_FAILED";
    case DiagnosticFailure::pushRegistrationFailed:
        return "PUSH_REGISTRATION_FAILED";
    case DiagnosticFailure::pushTokenFailed:
        return "PUSH_TOKEN_FAILED";
    case DiagnosticFailure::sfuDuplicateMember:
        return "SFU_DUPLICATE_MEMBER";
    case DiagnosticFailure::sfuEmptyMembers:
        return "SFU_EMPTY_MEMBERS";
    case DiagnosticFailure::sfuInvalidDeviceId:
        return "SFU_INVALID_DEVICE_ID";
    case DiagnosticFailure::sfuInvalidEpoch:
        return "SFU_INVALID_EPOCH";
    case DiagnosticFailure::sfuInvalidMediaNonce:
        return "SFU_INVALID_MEDIA_NONCE";
    case DiagnosticFailure::sfuMissingDeviceId:
        return "SFU_MISSING_DEVICE_ID";
    case DiagnosticFailure::sfuMissingMediaNonce:
        return "SFU_MISSING_MEDIA_NONCE";
    case DiagnosticFailure::sfuUnexpectedMember:
        return "SFU_UNEXPECTED_MEMBER";
    }
    return "UNKNOWN";
}

std::optional<DiagnosticFailure> failureOfWireCode(std::string_view code)
{
    // Relies on the enumerators counting up from 0 without gaps and on sfuUnexpectedMember being
    // the last; one added after it would have a wire code but never be found here.
    // "EMERGENCY_BUILD_FAILED" matches at i = 1. The comparison is exact and case-sensitive, and
    // "UNKNOWN" gives none because no listed failure maps to it.
    for (int i = 0; i <= int(DiagnosticFailure::sfuUnexpectedMember); ++i) {
        const auto failure = DiagnosticFailure(i);
        if (code == wireCode(failure))
            return failure;
    }
    return std::nullopt;
}

// "1.4.2" with build "57" on "linux" passes; "1.4", "1.4.2-beta", an empty build number or "Linux"
// fails. Leading zeros are accepted, as only the digit counts are limited.
bool DiagnosticMetadata::valid() const
{
    static const QRegularExpression version(
        QStringLiteral("^[0-9]{1,4}\\.[0-9]{1,4}\\.[0-9]{1,4}$"));
    static const QRegularExpression build(QStringLiteral("^[0-9]{1,9}$"));
    static const QStringList platforms {QStringLiteral("android"), QStringLiteral("ios"),
        QStringLiteral("windows"), QStringLiteral("linux"), QStringLiteral("macos")};
    // QRegularExpression's "$" also matches before a final line feed.
    return !appVersion.endsWith(u'\n') && !buildNumber.endsWith(u'\n')
        && version.match(appVersion).hasMatch() && build.match(buildNumber).hasMatch()
        && platforms.contains(platform);
}

} // namespace core
