#include "features/history/data/history_http_failure.h"

#include "core/network/http_types.h"

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcHistory)

namespace history {

HistoryFailure requestFailure(const core::HttpFailure &failure)
{
    const auto &response = failure.response();
    // Refused before it left (a path segment the template cannot take): this client's fault,
    // which no wait for the network would mend.
    if (failure.kind() == core::HttpFailureKind::Other && !response) {
        qCWarning(lcHistory) << "a history request was refused before sending:"
                             << failure.requestDescription() << failure.cause().c_str();
        return HistoryFailure(kRequestNotSent);
    }
    const int status = response && response->status > 0 ? response->status : 500;
    if (status >= 200 && status < 300) // an answer that could not be read as its record
        return HistoryFailure("Не удалось проверить ответ сервера.");
    if (status == 401)
        return HistoryFailure("Сервер не подтвердил аккаунт.");
    if (status == 429)
        return HistoryFailure("Слишком много запросов. Подождите минуту.");
    if (status == 403)
        return HistoryFailure("Сервер отказал в доступе к истории переписки.");
    if (status == 404)
        return HistoryFailure("Сервер не нашёл запрошенные данные истории.");
    if (status < 500)
        return HistoryFailure("Сервер отклонил запрос истории переписки.");
    return HistoryFailure("Нет связи с сервером. Переписка откроется, когда он станет доступен.",
        {.temporary = true});
}

} // namespace history
