#include "core/network/http_client.h"

#include "core/network/json_answer.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QTimer>
#include <qcoro/qcoronetworkreply.h>
#include <utility>

Q_LOGGING_CATEGORY(lcHttp, "app.network")

namespace core {

struct HttpClient::Shared
{
    HttpClientOptions options;
    std::unique_ptr<QNetworkAccessManager> manager = std::make_unique<QNetworkAccessManager>();
    std::vector<RequestInterceptor> requestInterceptors;
    std::vector<std::pair<std::uint64_t, ErrorInterceptor>> errorInterceptors;
    std::vector<std::pair<std::uint64_t, ResponseInterceptor>> responseInterceptors;
    std::uint64_t nextInterceptorId = 1;
    bool closed = false;
    int inFlight = 0;

    // A closed client lets its manager go as soon as nothing is in flight. The manager's network
    // thread closes its kept-alive TLS connections as it ends, which needs Qt's TLS backend: an
    // application's clients, held until its static objects go, would otherwise end that thread
    // after the backend and leak its contexts.
    void releaseWhenIdle()
    {
        if (!closed || inFlight > 0 || !manager)
            return;
        // Replies are the manager's children and may still be under their own signal.
        if (QCoreApplication::instance())
            manager.release()->deleteLater();
        else
            manager.reset();
    }
};

namespace {

enum class Phase { Connect = 0, Send = 1, Receive = 2 }; // indexes the limits

QString describe(const QByteArray &method, const QUrl &url)
{
    return QString::fromLatin1(method) + u' '
        + url.toString(QUrl::RemoveQuery | QUrl::RemoveUserInfo);
}

QUrl buildUrl(const QUrl &base, const HttpRequest &request)
{
    QString text = base.toString(QUrl::FullyEncoded);
    while (text.endsWith(u'/'))
        text.chop(1);
    text += request.path;
    if (!request.query.empty()) {
        QStringList parts;
        for (const auto &[key, value] : request.query)
            parts << QString::fromLatin1(QUrl::toPercentEncoding(key)) + u'='
                    + QString::fromLatin1(QUrl::toPercentEncoding(value));
        text += u'?' + parts.join(u'&');
    }
    return QUrl(text, QUrl::StrictMode);
}

HttpResponse readResponse(
    QNetworkReply &reply, QByteArray body, const QString &description, const QVariantMap &extra)
{
    HttpResponse response;
    response.status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    response.statusText = reply.attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
    for (const auto &[name, value] : reply.rawHeaderPairs())
        response.headers.set(name, value);
    response.body = std::move(body) + reply.readAll();
    response.redirected = false; // redirects are never followed
    response.requestDescription = description;
    response.extra = extra;
    return response;
}

bool isJson(const HttpResponse &response)
{
    const auto type = response.headers.get("Content-Type").value_or(QByteArray()).toLower();
    return type.contains("application/json") || type.contains("+json");
}

HttpFailureKind kindOf(QNetworkReply::NetworkError error)
{
    switch (error) {
    case QNetworkReply::SslHandshakeFailedError:
        return HttpFailureKind::BadCertificate;
    case QNetworkReply::OperationCanceledError:
        return HttpFailureKind::Cancelled;
    case QNetworkReply::TimeoutError:
        return HttpFailureKind::ReceiveTimeout;
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::BackgroundRequestNotAllowedError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
    case QNetworkReply::ProtocolFailure:
        return HttpFailureKind::ConnectionError;
    default:
        return HttpFailureKind::Other;
    }
}

// The limits one request runs under: the client's, or the request's own where it names them.
struct AnswerLimits
{
    qint64 maxBytes;
    std::chrono::milliseconds total;
};

// Watches one reply through its phases and aborts it when a phase outlasts its limit, the
// answer outlasts its total time or its size limit, or the caller cancels. Lives as long as
// the reply.
class ReplyWatch : public QObject
{
public:
    ReplyWatch(QNetworkReply *reply, const HttpClientOptions &options, AnswerLimits answer,
        const std::optional<CancelToken> &cancel)
        : QObject(reply)
        , m_reply(reply)
        , m_limits {options.connectTimeout, options.sendTimeout, options.receiveTimeout}
        , m_answer(answer)
    {
        // The body is taken as it comes and counted here; Qt's own buffer between two takes
        // stays small. (Left to fill up unread, Qt's buffer can stall just below the limit.)
        reply->setReadBufferSize(kReadChunk);
        connect(reply, &QNetworkReply::readyRead, this, [this] {
            m_body += m_reply->readAll();
            checkSize(m_body.size(), "received");
        });
        m_timer.setSingleShot(true);
        connect(&m_timer, &QTimer::timeout, this, [this] { abortWith(timeoutKind()); });
        m_answerTimer.setSingleShot(true);
        connect(&m_answerTimer, &QTimer::timeout, this, [this] {
            abortWith(HttpFailureKind::ReceiveTimeout,
                "answer not complete after " + std::to_string(m_answer.total.count()) + " ms");
        });
        enter(Phase::Connect);
        connect(reply, &QNetworkReply::encrypted, this, [this] {
            if (m_phase == Phase::Connect)
                enter(Phase::Send);
        });
        connect(reply, &QNetworkReply::uploadProgress, this, [this](qint64 sent, qint64) {
            if (m_phase == Phase::Connect && sent > 0)
                enter(Phase::Send);
            else if (m_phase == Phase::Send)
                enter(Phase::Send);
        });
        connect(reply, &QNetworkReply::requestSent, this, [this] { enter(Phase::Receive); });
        connect(reply, &QNetworkReply::metaDataChanged, this, [this] {
            enter(Phase::Receive);
            const QVariant announced = m_reply->header(QNetworkRequest::ContentLengthHeader);
            if (announced.isValid())
                checkSize(announced.toLongLong(), "announced");
        });
        connect(reply, &QNetworkReply::downloadProgress, this, [this](qint64 received, qint64) {
            enter(Phase::Receive);
            checkSize(received, "received");
        });
        connect(reply, &QNetworkReply::sslErrors, this, [this](const QList<QSslError> &errors) {
            m_sslFailed = true;
            for (const auto &error : errors)
                m_cause += error.errorString().toStdString() + "; ";
        });
        connect(reply, &QNetworkReply::finished, &m_timer, &QTimer::stop);
        connect(reply, &QNetworkReply::finished, &m_answerTimer, &QTimer::stop);
        if (cancel) {
            connect(static_cast<detail::CancelNotifier *>(cancel->notifier()),
                &detail::CancelNotifier::cancelled, this,
                [this] { abortWith(HttpFailureKind::Cancelled); });
        }
    }

    // The body taken so far; the caller appends what is still unread at the end.
    QByteArray takeBody() { return std::exchange(m_body, QByteArray()); }
    std::optional<HttpFailureKind> abortedAs() const { return m_aborted; }
    const std::string &abortCause() const { return m_abortCause; }
    bool sslFailed() const { return m_sslFailed; }
    const std::string &sslCause() const { return m_cause; }

private:
    void enter(Phase phase)
    {
        m_phase = phase;
        m_timer.start(m_limits[static_cast<int>(phase)]);
        // The silence limit restarts with every chunk; this one does not, or a steady trickle
        // would hold the request for ever.
        if (phase == Phase::Receive && !m_answerStarted) {
            m_answerStarted = true;
            m_answerTimer.start(m_answer.total);
        }
    }

    void checkSize(qint64 bytes, const char *how)
    {
        if (bytes > m_answer.maxBytes) {
            abortWith(HttpFailureKind::AnswerTooLarge,
                std::to_string(bytes) + " bytes " + how + ", at most "
                    + std::to_string(m_answer.maxBytes) + " allowed");
        }
    }

    HttpFailureKind timeoutKind() const
    {
        switch (m_phase) {
        case Phase::Connect:
            return HttpFailureKind::ConnectionTimeout;
        case Phase::Send:
            return HttpFailureKind::SendTimeout;
        case Phase::Receive:
            return HttpFailureKind::ReceiveTimeout;
        }
        return HttpFailureKind::ReceiveTimeout;
    }

    void abortWith(HttpFailureKind kind, std::string cause = {})
    {
        if (m_aborted || m_reply->isFinished())
            return;
        m_aborted = kind;
        m_abortCause = cause.empty() ? toString(kind) : std::move(cause);
        m_reply->abort();
    }

    static constexpr qint64 kReadChunk = 256 * 1024;

    QNetworkReply *m_reply;
    QByteArray m_body;
    // By value: the watch may outlive the client whose options it was given.
    std::chrono::milliseconds m_limits[3];
    AnswerLimits m_answer;
    QTimer m_timer;
    QTimer m_answerTimer;
    bool m_answerStarted = false;
    Phase m_phase = Phase::Connect;
    std::optional<HttpFailureKind> m_aborted;
    std::string m_abortCause;
    bool m_sslFailed = false;
    std::string m_cause;
};

} // namespace

HttpClient::HttpClient(HttpClientOptions options)
    : m_shared(std::make_shared<Shared>())
{
    m_shared->options = std::move(options);
    m_shared->manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    m_shared->manager->setAutoDeleteReplies(false);
}

HttpClient::~HttpClient() = default;

const HttpClientOptions &HttpClient::options() const
{
    return m_shared->options;
}

void HttpClient::addRequestInterceptor(RequestInterceptor interceptor)
{
    m_shared->requestInterceptors.push_back(std::move(interceptor));
}

std::uint64_t HttpClient::addErrorInterceptor(ErrorInterceptor interceptor)
{
    const auto id = m_shared->nextInterceptorId++;
    m_shared->errorInterceptors.emplace_back(id, std::move(interceptor));
    return id;
}

void HttpClient::removeErrorInterceptor(std::uint64_t id)
{
    std::erase_if(
        m_shared->errorInterceptors, [id](const auto &entry) { return entry.first == id; });
}

std::size_t HttpClient::errorInterceptorCount() const
{
    return m_shared->errorInterceptors.size();
}

std::uint64_t HttpClient::addResponseInterceptor(ResponseInterceptor interceptor)
{
    const auto id = m_shared->nextInterceptorId++;
    m_shared->responseInterceptors.emplace_back(id, std::move(interceptor));
    return id;
}

void HttpClient::removeResponseInterceptor(std::uint64_t id)
{
    std::erase_if(
        m_shared->responseInterceptors, [id](const auto &entry) { return entry.first == id; });
}

std::size_t HttpClient::responseInterceptorCount() const
{
    return m_shared->responseInterceptors.size();
}

void HttpClient::close()
{
    m_shared->closed = true;
    m_shared->releaseWhenIdle();
}

bool HttpClient::isClosed() const
{
    return m_shared->closed;
}

QCoro::Task<HttpResponse> HttpClient::send(HttpRequest request)
{
    // Everything below uses `shared` only: the client object may go away while we wait.
    const auto shared = m_shared;
    const auto fail = [shared](HttpFailure failure) -> HttpFailure {
        // A copy: an interceptor may remove itself or another one.
        const auto interceptors = shared->errorInterceptors;
        for (const auto &[id, interceptor] : interceptors)
            interceptor(failure);
        return failure;
    };

    QUrl url = buildUrl(shared->options.baseUrl, request);
    if (shared->closed)
        throw fail(
            HttpFailure(HttpFailureKind::Other, describe(request.method, url), "client closed"));
    // Keeps the manager until this request ends; destroyed after the reply below is let go.
    struct InFlight
    {
        std::shared_ptr<Shared> shared;
        explicit InFlight(std::shared_ptr<Shared> s)
            : shared(std::move(s))
        {
            ++shared->inFlight;
        }
        InFlight(const InFlight &) = delete;
        InFlight &operator=(const InFlight &) = delete;
        ~InFlight()
        {
            --shared->inFlight;
            shared->releaseWhenIdle();
        }
    } inFlight(shared);

    const auto interceptors = shared->requestInterceptors;
    for (const auto &interceptor : interceptors)
        request = co_await interceptor(std::move(request));
    url = buildUrl(shared->options.baseUrl, request);
    const QString description = describe(request.method, url);
    if (!url.isValid())
        throw fail(HttpFailure(HttpFailureKind::Other, description, "invalid request address"));
    if (request.cancelToken && request.cancelToken->isCancelled())
        throw fail(
            HttpFailure(HttpFailureKind::Cancelled, description, "cancelled before sending"));

    QNetworkRequest outgoing(url);
    outgoing.setAttribute(
        QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // HTTP/1.1 only: the phase signals the time-outs rely on are those of one request per
    // connection at a time.
    outgoing.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    if (shared->options.tls)
        outgoing.setSslConfiguration(*shared->options.tls);
    HttpHeaders headers = shared->options.defaultHeaders;
    for (const auto &[name, value] : request.headers.entries())
        headers.set(name, value);
    if (request.body)
        headers.set("Content-Type", request.contentType);
    for (const auto &[name, value] : headers.entries())
        outgoing.setRawHeader(name, value);

    // The coroutine resumes inside the reply's (or its watch timer's) signal, so the reply must
    // outlive this frame's end: it is deleted on the next turn of the loop, never under its signal.
    const auto later = [](QNetworkReply *r) { r->deleteLater(); };
    std::unique_ptr<QNetworkReply, decltype(later)> reply(request.body
            ? shared->manager->sendCustomRequest(outgoing, request.method, *request.body)
            : shared->manager->sendCustomRequest(outgoing, request.method),
        later);
    const AnswerLimits limits {request.maxAnswerBytes.value_or(shared->options.maxAnswerBytes),
        request.answerTimeout.value_or(shared->options.answerTimeout)};
    auto *watch = new ReplyWatch(reply.get(), shared->options, limits, request.cancelToken);
    co_await reply.get();

    if (const auto aborted = watch->abortedAs()) {
        qCInfo(lcHttp) << description << "aborted:" << watch->abortCause().c_str();
        throw fail(HttpFailure(*aborted, description, watch->abortCause()));
    }

    const auto error = reply->error();
    // Connection-level errors (codes below 200) win even when a status line came: a body cut
    // off mid-way is a broken connection, not an answer.
    const bool transportFailed = error != QNetworkReply::NoError && error < 200;
    const bool hasStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
    if (!hasStatus || transportFailed) {
        const auto kind = watch->sslFailed() ? HttpFailureKind::BadCertificate : kindOf(error);
        const std::string cause = reply->errorString().toStdString()
            + (watch->sslFailed() ? " (" + watch->sslCause() + ")" : "");
        qCInfo(lcHttp) << description << "failed:" << toString(kind);
        throw fail(HttpFailure(kind, description, cause));
    }

    HttpResponse response = readResponse(*reply, watch->takeBody(), description, request.extra);
    // The progress checks count what Qt delivered; this one holds whatever path the bytes took.
    if (response.body.size() > limits.maxBytes)
        throw fail(HttpFailure(HttpFailureKind::AnswerTooLarge, description,
            std::to_string(response.body.size()) + " bytes received, at most "
                + std::to_string(limits.maxBytes) + " allowed"));
    const bool accepted = response.status >= 200 && response.status <= 299;
    if (!response.body.isEmpty()) {
        if (isJson(response)) {
            std::optional<nlohmann::ordered_json> parsed;
            try {
                parsed = parseJsonAnswer(
                    response.body, JsonAnswerLimits::forBody(response.body.size()));
            } catch (const JsonAnswerTooLarge &e) {
                throw fail(HttpFailure(HttpFailureKind::AnswerTooLarge, description, e.what()));
            }
            if (parsed)
                response.json = std::move(parsed);
            else if (accepted)
                throw fail(HttpFailure(HttpFailureKind::Other, description,
                    "answer is not JSON or nests too deep", std::move(response)));
        } else {
            response.json = nlohmann::ordered_json(response.body.toStdString());
        }
    }
    if (!accepted) {
        const int status = response.status;
        throw fail(HttpFailure(HttpFailureKind::BadResponse, description,
            "status " + std::to_string(status), std::move(response)));
    }
    // A copy: an interceptor may remove itself or another one.
    const auto answerInterceptors = shared->responseInterceptors;
    for (const auto &[id, interceptor] : answerInterceptors)
        interceptor(response);
    co_return response;
}

} // namespace core
