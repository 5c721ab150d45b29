// Feeds arbitrary bytes to the reader of the media unit's messages, and the description of an
// offer or answer it accepts on to the session-description rules, as the group media does.
#include "features/calls/domain/call_failure.h"
#include "features/calls/group/sfu_signal.h"
#include "features/calls/sdp/call_sdp.h"

#include <QByteArray>
#include <QLoggingCategory>
#include <cstdint>

// Defined by the calls library, which the fuzzer leaves out.
Q_LOGGING_CATEGORY(lcCallMedia, "app.calls.media")

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const auto message = calls::parseSfuMessage(
        QByteArray(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size)));
    if (!message || message->sdp.empty())
        return 0;
    try {
        calls::CallSdp::check(message->sdp, true);
    } catch (const calls::CallFailure &) { }
    try {
        calls::CallSdp::harden(message->sdp, true);
    } catch (const calls::CallFailure &) { }
    return 0;
}
