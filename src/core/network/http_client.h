#pragma once

#include "core/network/http_types.h"

#include <QSslConfiguration>
#include <QUrl>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <qcoro/qcorotask.h>

namespace core {

struct HttpClientOptions
{
    QUrl baseUrl;
    HttpHeaders defaultHeaders;
    std::chrono::milliseconds connectTimeout {10'000};
    std::chrono::milliseconds sendTimeout {10'000};
    // Longest silence while the answer is awaited or arrives.
    std::chrono::milliseconds receiveTimeout {10'000};
    // Longest time from the request sent to the answer's last byte, however steadily it comes.
    std::chrono::milliseconds answerTimeout {60'000};
    // The largest answer there is: a photo's sealed blob (at most 512,041 bytes) as Base64
    // (682,724 characters) in its JSON object. Operations whose answers are larger by design
    // (pages of messages or history) raise it for their requests.
    static constexpr qint64 kDefaultMaxAnswerBytes = 1024 * 1024;
    // Body bytes of one answer, after any decompression; more fails the request.
    qint64 maxAnswerBytes = kDefaultMaxAnswerBytes;
    // Trust settings. Left empty, the system's trust store applies; only test overrides
    // replace it (to trust the stand-in server's CA), and nothing in the App sets it.
    std::optional<QSslConfiguration> tls;
};

// Runs before a request is sent and may change it (headers, metadata).
using RequestInterceptor = std::function<QCoro::Task<HttpRequest>(HttpRequest)>;
// Sees every failure before the caller does; it cannot change or swallow it.
using ErrorInterceptor = std::function<void(const HttpFailure &)>;
// Sees every answer of 200..299, decoded, before the caller does. It rejects one by throwing:
// that exception leaves send() as it is (the error interceptors do not see it), so a client can
// refuse a malformed body with its own failure before any record is built from it.
using ResponseInterceptor = std::function<void(const HttpResponse &)>;

// The HTTP client of all account-side requests: base address, default headers, three
// time-outs and a whole-answer time limit, a size limit on every answer (checked against
// Content-Length and while reading), interceptors, cancellation, no redirects (a 3xx is a refusal
// like any other, so credentials never follow a redirect to another origin), and typed
// failures. Only statuses 200..299 are answers; everything else fails with HttpFailure.
class HttpClient
{
public:
    explicit HttpClient(HttpClientOptions options);
    ~HttpClient();
    HttpClient(const HttpClient &) = delete;
    HttpClient &operator=(const HttpClient &) = delete;

    const HttpClientOptions &options() const;
    void addRequestInterceptor(RequestInterceptor interceptor);
    // Returns the id that removes it again.
    std::uint64_t addErrorInterceptor(ErrorInterceptor interceptor);
    void removeErrorInterceptor(std::uint64_t id);
    std::size_t errorInterceptorCount() const;
    // Returns the id that removes it again.
    std::uint64_t addResponseInterceptor(ResponseInterceptor interceptor);
    void removeResponseInterceptor(std::uint64_t id);
    std::size_t responseInterceptorCount() const;

    QCoro::Task<HttpResponse> send(HttpRequest request);

    // Refuses new requests; requests in flight run to their end.
    void close();
    bool isClosed() const;

private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;
};

} // namespace core
