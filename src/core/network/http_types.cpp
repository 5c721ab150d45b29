#include "core/network/http_types.h"

#include <algorithm>

namespace core {

void HttpHeaders::set(const QByteArray &name, const QByteArray &value)
{
    for (auto &[key, current] : m_entries) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) {
            current = value;
            return;
        }
    }
    m_entries.emplace_back(name, value);
}

void HttpHeaders::remove(const QByteArray &name)
{
    std::erase_if(m_entries,
        [&](const auto &entry) { return entry.first.compare(name, Qt::CaseInsensitive) == 0; });
}

std::optional<QByteArray> HttpHeaders::get(const QByteArray &name) const
{
    for (const auto &[key, value] : m_entries) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return std::nullopt;
}

const char *toString(HttpFailureKind kind)
{
    switch (kind) {
    case HttpFailureKind::ConnectionTimeout:
        return "connectionTimeout";
    case HttpFailureKind::SendTimeout:
        return "sendTimeout";
    case HttpFailureKind::ReceiveTimeout:
        return "receiveTimeout";
    case HttpFailureKind::BadCertificate:
        return "badCertificate";
    case HttpFailureKind::BadResponse:
        return "badResponse";
    case HttpFailureKind::Cancelled:
        return "cancelled";
    case HttpFailureKind::ConnectionError:
        return "connectionError";
    case HttpFailureKind::Other:
        return "other";
    }
    return "other";
}

namespace {

std::string messageFor(HttpFailureKind kind)
{
    switch (kind) {
    case HttpFailureKind::ConnectionTimeout:
    case HttpFailureKind::SendTimeout:
    case HttpFailureKind::ReceiveTimeout:
        return "Сервер не ответил вовремя. Попробуйте ещё раз.";
    case HttpFailureKind::BadCertificate:
        return "Не удалось проверить подлинность сервера.";
    case HttpFailureKind::Cancelled:
        return "Запрос отменён.";
    case HttpFailureKind::ConnectionError:
        return "Нет соединения с сервером. Проверьте подключение к интернету.";
    case HttpFailureKind::BadResponse:
    case HttpFailureKind::Other:
        break;
    }
    return "Сервер не смог выполнить запрос. Попробуйте позже.";
}

} // namespace

HttpFailure::HttpFailure(HttpFailureKind kind, QString requestDescription, std::string cause,
    std::optional<HttpResponse> response)
    : Failure(messageFor(kind), std::string("http.") + toString(kind))
    , m_kind(kind)
    , m_requestDescription(std::move(requestDescription))
    , m_cause(std::move(cause))
    , m_response(std::move(response))
{ }

std::optional<std::string> HttpFailure::responseCode() const
{
    if (!m_response || !m_response->json || !m_response->json->is_object())
        return std::nullopt;
    const auto code = m_response->json->find("code");
    if (code == m_response->json->end() || !code->is_string())
        return std::nullopt;
    return code->get<std::string>();
}

} // namespace core
