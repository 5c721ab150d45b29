#pragma once

// The request runner both device-PIN clients share: one retry, at once, of a transient failure
// (no answer, or HTTP 500 and above) unless the request was cancelled, and the mapping of what
// is left to the caller's failures.

#include "core/failure/failure.h"
#include "core/network/http_types.h"
#include "core/session/pin_protocol_failure.h"

#include <functional>
#include <qcoro/qcorotask.h>

namespace pin {

struct PinCallTexts
{
    const char *invalidResponse;
    // Maps a final HTTP failure (after the retry) to the client's failure.
    std::function<core::session::PinProtocolFailure(const core::HttpFailure &, bool transient)> map;
};

bool isTransient(const core::HttpFailure &failure);

template <class T>
QCoro::Task<T> runPinCall(std::function<QCoro::Task<T>()> request, PinCallTexts texts)
{
    for (int round = 0;; ++round) {
        bool retry = false;
        try {
            auto result = co_await request();
            co_return result;
        } catch (const core::HttpFailure &failure) {
            const bool transient = isTransient(failure);
            if (!transient || round > 0 || failure.kind() == core::HttpFailureKind::Cancelled)
                throw texts.map(failure, transient);
            retry = true;
        } catch (const core::FormatError &) {
            throw core::session::PinProtocolFailure("invalidResponse", texts.invalidResponse);
        }
        if (!retry)
            break;
    }
    throw core::session::PinProtocolFailure("invalidResponse", texts.invalidResponse);
}

} // namespace pin
