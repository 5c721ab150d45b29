#pragma once

// The texts of failed history requests, by what the server answered.

#include "features/history/domain/history_failure.h"

namespace core {
class HttpFailure;
}

namespace history {

// A request that ended without an answer of 200..299, when no PIN refusal applies: says what
// happened (the account not confirmed, too many requests, access refused, not found, refused,
// or no connection), `temporary` for status 500 or above or no answer at all. A request refused
// before it was sent is none of these: it gets kRequestNotSent and is logged.
HistoryFailure requestFailure(const core::HttpFailure &failure);

inline constexpr char kRequestNotSent[] = "Запрос не отправлен: приложение составило его неверно.";

} // namespace history
