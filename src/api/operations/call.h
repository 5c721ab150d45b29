// The call template every API operation follows: path with each parameter encoded as exactly one
// segment, header parameters then the caller's headers, "secure" metadata, the request record as
// JSON, the query in declared order, and the answer read as the response record. It never reads
// the record's content (ok, error flags) and never judges the credentials in the caller's
// headers: callers do. See src/api/README.md.
#pragma once

#include "api/operations/response.h"
#include "api/serializer_registry.h"
#include "core/network/http_client.h"

#include <QByteArray>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>
#include <string_view>
#include <vector>

namespace api {

// The declared security of an operation; only described in the metadata, never acted on.
enum class Security { None, DeviceSecret };

class Call
{
public:
    Call(std::shared_ptr<core::HttpClient> client, const SerializerRegistry &serializers,
        QByteArray method, std::string_view pathTemplate, Security security);

    // A path parameter: its text becomes one percent-encoded segment. Values that could never be
    // one segment (empty, "." or "..") fail the call before anything is sent.
    Call &path(std::string_view name, std::string_view value);
    Call &path(std::string_view name, std::int64_t value);

    // A header parameter; an optional one that is not given adds nothing.
    Call &header(const QByteArray &name, std::string_view value);
    template <class V> Call &header(const QByteArray &name, const std::optional<V> &value)
    {
        if (value)
            header(name, std::string_view(*value));
        return *this;
    }

    // Query parameters in declared order; an optional one that is not given adds no key.
    Call &query(std::string_view name, std::string_view value);
    Call &query(std::string_view name, std::int64_t value);
    template <std::same_as<bool> B> Call &query(std::string_view name, B value)
    {
        return addQuery(name, value ? "true" : "false");
    }
    template <class V> Call &query(std::string_view name, const std::optional<V> &value)
    {
        if (value)
            query(name, *value);
        return *this;
    }

    // Answers larger or slower by design than the client allows by default (pages of messages or
    // history, the emergency store): the limits this operation's requests run under instead.
    Call &answerLimits(qint64 maxBytes, std::optional<std::chrono::milliseconds> timeout = {})
    {
        m_maxAnswerBytes = maxBytes;
        m_answerTimeout = timeout;
        return *this;
    }

    // Writes the request record now; a failure is raised by send, and nothing is sent.
    template <class T> Call &body(const T &record)
    {
        try {
            writeBody(m_serializers->serialize(record));
        } catch (const std::exception &e) {
            m_bodyFailure = e.what();
        }
        return *this;
    }

    // Sends and reads the answer as R. Fails with core::HttpFailure: the client's own failures
    // unchanged, and kind Other when the request cannot be written or the answer cannot be read.
    // The coroutine gets its own copy of the call, so a chain of parameters may end in send.
    template <class R> QCoro::Task<Response<R>> send(CallOptions options) &&
    {
        return run<R>(std::move(*this), std::move(options));
    }
    template <class R> QCoro::Task<Response<R>> send(CallOptions options) const &
    {
        return run<R>(*this, std::move(options));
    }

private:
    template <class R> static QCoro::Task<Response<R>> run(Call call, CallOptions options)
    {
        core::HttpRequest request = call.prepare(std::move(options));
        core::HttpResponse answer = co_await call.m_client->send(std::move(request));
        Response<R> result;
        static_cast<ResponseInfo &>(result) = infoOf(answer);
        if (answer.json && !answer.json->is_null()) { // a JSON null is no body, as null is absent
            try {
                result.record = call.m_serializers->deserialize<R>(answerJson(answer));
            } catch (const core::FormatError &e) {
                throw readFailure(e, std::move(answer));
            }
        }
        co_return result;
    }

    Call &addQuery(std::string_view name, std::string value);
    void writeBody(const Json &json);
    core::HttpRequest prepare(CallOptions options) const;
    QString describe(const QString &path) const;
    static ResponseInfo infoOf(const core::HttpResponse &answer);
    static const Json &answerJson(const core::HttpResponse &answer);
    static core::HttpFailure readFailure(const core::FormatError &e, core::HttpResponse answer);

    std::shared_ptr<core::HttpClient> m_client;
    const SerializerRegistry *m_serializers;
    QByteArray m_method;
    std::string m_pathTemplate;
    Security m_security;
    std::map<std::string, std::string, std::less<>> m_pathValues;
    core::HttpHeaders m_headers;
    std::vector<std::pair<QString, QString>> m_query;
    std::optional<QByteArray> m_body;
    std::optional<std::string> m_bodyFailure;
    std::optional<qint64> m_maxAnswerBytes;
    std::optional<std::chrono::milliseconds> m_answerTimeout;
};

} // namespace api
