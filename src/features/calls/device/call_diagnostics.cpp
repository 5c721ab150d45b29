/*
 * Turns the exception of a failed group call into a diagnostics report, or into nothing when it
 * carries no roster reason. The reason is taken from the exception and mapped to a code, and only
 * that code and the group-call stage are passed on.
 */
#include "features/calls/device/call_diagnostics.h"

#include "features/calls/domain/call_failure.h"

namespace calls {

namespace {

core::DiagnosticFailure codeOf(SfuDeviceFailureReason reason)
{
    using F = core::DiagnosticFailure;
    switch (reason) {
    case SfuDeviceFailureReason::invalidEpoch:
        return F::sfuInvalidEpoch;
    case SfuDeviceFailureReason::emptyMembers:
        return F::sfuEmptyMembers;
    case SfuDeviceFailureReason::unexpectedMember:
        return F::sfuUnexpectedMember;
    case SfuDeviceFailureReason::missingDeviceId:
        return F::sfuMissingDeviceId;
    case SfuDeviceFailureReason::invalidDeviceId:
        return F::sfuInvalidDeviceId;
    case SfuDeviceFailureReason::missingMediaNonce:
        return F::sfuMissingMediaNonce;
    case SfuDeviceFailureReason::invalidMediaNonce:
        return F::sfuInvalidMediaNonce;
    case SfuDeviceFailureReason::duplicateMember:
        return F::sfuDuplicateMember;
    }
    // Reached only by a value outside the enumerators listed above.
    return F::sfuInvalidEpoch;
}

std::optional<SfuDeviceFailureReason> reasonOf(std::exception_ptr failure)
{
    // Rethrowing a null exception_ptr is undefined, so it is caught here first.
    if (!failure)
        return std::nullopt;
    try {
        std::rethrow_exception(failure);
    } catch (const CallFailure &e) {
        // Also empty for a CallFailure built from a kind, which sets no device reason.
        return e.deviceReason();
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace

QCoro::Task<> reportGroupCallFailure(
    core::ClientDiagnostics &diagnostics, std::exception_ptr failure)
{
    const auto reason = reasonOf(std::move(failure));
    // This function is no coroutine itself, so it hands back a task that has nothing to wait for.
    if (!reason)
        return []() -> QCoro::Task<> { co_return; }();
    return diagnostics.report(codeOf(*reason), core::DiagnosticStage::groupCall);
}

} // namespace calls
