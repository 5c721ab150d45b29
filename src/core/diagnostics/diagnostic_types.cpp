#include "core/diagnostics/diagnostic_types.h"

#include <QRegularExpression>

namespace core {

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
    return "unknown";
}

const char *wireCode(DiagnosticFailure failure)
{
    switch (failure) {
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
