#pragma once

#include "core/failure/failure.h"
#include "core/network/cancel_token.h"

#include <QByteArray>
#include <QString>
#include <QVariantMap>
#include <chrono>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace core {

// Header names compare case-insensitively; order is kept as given.
class HttpHeaders
{
public:
    void set(const QByteArray &name, const QByteArray &value);
    void remove(const QByteArray &name);
    std::optional<QByteArray> get(const QByteArray &name) const;
    bool contains(const QByteArray &name) const { return get(name).has_value(); }
    const std::vector<std::pair<QByteArray, QByteArray>> &entries() const { return m_entries; }

private:
    std::vector<std::pair<QByteArray, QByteArray>> m_entries;
};

// One request as callers describe it; the client adds its base address and defaults.
struct HttpRequest
{
    QByteArray method = "GET";
    // Already encoded, relative to the base address, starting with "/".
    QString path;
    // Query components in order; values are plain text, encoded by the client.
    std::vector<std::pair<QString, QString>> query;
    HttpHeaders headers;
    std::optional<QByteArray> body;
    QByteArray contentType;
    // Metadata that travels with the request through interceptors ("secure", caller extras).
    QVariantMap extra;
    std::optional<CancelToken> cancelToken;
    // The client's answer limits, for an operation whose answers are larger or slower by design.
    std::optional<qint64> maxAnswerBytes;
    std::optional<std::chrono::milliseconds> answerTimeout;
};

// What the server answered. `json` is the decoded body: the parsed JSON of a JSON answer, or
// the text of any other non-empty answer as a JSON string; absent for an empty body.
struct HttpResponse
{
    int status = 0;
    QString statusText;
    HttpHeaders headers;
    QByteArray body;
    // In the server's key order, parsed once; the only decoded copy there is.
    std::optional<nlohmann::ordered_json> json;
    bool redirected = false;
    // "GET https://host/path" of the request this answers.
    QString requestDescription;
    QVariantMap extra;
};

enum class HttpFailureKind {
    ConnectionTimeout,
    SendTimeout,
    ReceiveTimeout,
    BadCertificate,
    BadResponse, // an answer outside 200..299; `response()` holds it
    Cancelled,
    ConnectionError,
    AnswerTooLarge, // the answer announced or brought more bytes than the request allows
    Other, // everything else, e.g. a record that cannot be written or read
};

const char *toString(HttpFailureKind kind);

// A request that did not end in an answer of 200..299. Deliberately not a core::Failure: it
// carries no text for users. Every caller turns it into its own area's failure with the text
// its screen shows, so no generic network text ever stands in for that.
class HttpFailure : public std::exception
{
public:
    HttpFailure(HttpFailureKind kind, QString requestDescription, std::string cause,
        std::optional<HttpResponse> response = std::nullopt);

    HttpFailureKind kind() const { return m_kind; }
    // "http." and the kind ("http.badResponse"), for logs and branching.
    const std::string &code() const { return m_code; }
    const char *what() const noexcept override { return m_code.c_str(); }
    const QString &requestDescription() const { return m_requestDescription; }
    // The technical cause, for logs. Never shown to the user.
    const std::string &cause() const { return m_cause; }
    const std::optional<HttpResponse> &response() const { return m_response; }
    // The refusal's "code" when the answer body is a JSON object carrying one.
    std::optional<std::string> responseCode() const;

private:
    HttpFailureKind m_kind;
    std::string m_code;
    QString m_requestDescription;
    std::string m_cause;
    std::optional<HttpResponse> m_response;
};

} // namespace core
