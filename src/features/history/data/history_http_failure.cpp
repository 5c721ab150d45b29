/*
 * Each failure is logged first with its request, code, status and cause, then reduced to one
 * sentence for the user. requestFailure picks the text by status and falls back on offline(),
 * which connectionFailure uses directly.
 */
#include "features/history/data/history_http_failure.h"

#include "core/network/http_types.h"

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcHistory)

namespace history {

namespace {

constexpr char kOffline[] = "Нет связи с сервером. Переписка откроется, когда он станет доступен.";

// 0 when there was no answer, or an answer without a status.
int statusOf(const core::HttpFailure &failure)
{
    const auto &response = failure.response();
    return response && response->status > 0 ? response->status : 0;
}

void logFailure(const core::HttpFailure &failure)
{
    qCWarning(lcHistory).nospace() << "history request failed: " << failure.requestDescription()
                                   << " " << failure.code().c_str() << " status "
                                   << statusOf(failure) << ": " << failure.cause().c_str();
}

HistoryFailure offline(const core::HttpFailure &failure)
{
    // No answer, or one without a status, counts as 500.
    const int status = statusOf(failure);
    // The text is the same for all statuses that arrive here, so the temporary flag carries the
    // difference: no answer or 503 sets it, 404 does not.
    return HistoryFailure(kOffline, {.temporary = status == 0 || status >= 500});
}

} // namespace

HistoryFailure connectionFailure(const core::HttpFailure &failure)
{
    logFailure(failure);
    return offline(failure);
}

HistoryFailure requestFailure(const core::HttpFailure &failure)
{
    logFailure(failure);
    // Only these two statuses have their own text. A missing status comes as 0 and takes the
    // default.
    switch (statusOf(failure)) {
    case 401:
        return HistoryFailure("Сервер не подтвердил аккаунт.");
    case 429:
        return HistoryFailure("Слишком много запросов. Подождите минуту.");
    default:
        return offline(failure);
    }
}

} // namespace history
