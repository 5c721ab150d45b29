/*
 * Keeps headers as a flat list searched without regard to case, and gives a failed request its
 * code and the server's own. A failure's code is built once, at construction, from toString, so
 * what() can hand out a pointer into it. responseCode() reads the decoded body held by the failure
 * and yields nothing when its shape does not fit.
 */
#include "core/network/http_types.h"

#include <algorithm>

namespace core {

void HttpHeaders::set(const QByteArray &name, const QByteArray &value)
{
    // Overwriting in place keeps the entry's position and first spelling: after "Accept", setting
    // "accept" changes the value while the name stays "Accept".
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
    case HttpFailureKind::AnswerTooLarge:
        return "answerTooLarge";
    case HttpFailureKind::Other:
        return "other";
    }
    // Reached only by a value that matches no enumerator, such as one made by a cast.
    return "other";
}

HttpFailure::HttpFailure(HttpFailureKind kind, QString requestDescription, std::string cause,
    std::optional<HttpResponse> response)
    : m_kind(kind)
    , m_code(std::string("http.") + toString(kind))
    , m_requestDescription(std::move(requestDescription))
    , m_cause(std::move(cause))
    , m_response(std::move(response))
{ }

std::optional<std::string> HttpFailure::responseCode() const
{
    if (!m_response || !m_response->json || !m_response->json->is_object())
        return std::nullopt;
    const auto code = m_response->json->find("code");
    // A numeric code such as 42 counts as none, since get<std::string>() would throw on it.
    if (code == m_response->json->end() || !code->is_string())
        return std::nullopt;
    return code->get<std::string>();
}

} // namespace core
