#pragma once

// The texts of failed history requests, by what the server answered.

#include "features/history/domain/history_failure.h"

namespace core {
class HttpFailure;
}

namespace history {

// A request that ended without an answer of 200..299, when no PIN refusal applies: the account
// not confirmed (401), too many requests (429), else no connection. The screen gets that one
// sentence; the status, time-out or certificate goes to the log.
HistoryFailure requestFailure(const core::HttpFailure &failure);

// The same failure told as no connection whatever the status, for steps whose every failed
// request means the same to the user.
HistoryFailure connectionFailure(const core::HttpFailure &failure);

} // namespace history
