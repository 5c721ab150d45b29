#include "core/network/http_client.h"

#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QTimer>
#include <qcoro/qcoronetworkreply.h>

Q_LOGGING_CATEGORY(lcHttp, "app.network")

namespace core {

struct HttpClient::Shared
{
    HttpClientOptions options;
    QNetworkAccessManager manager;
    std::vector<RequestInterceptor> requestInterceptors;
    std::vector<std::pair<std::uint64_t, ErrorInterceptor>> errorInterceptors;
    std::uint64_t nextInterceptorId = 1;
    bool closed = false;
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
    QNetworkReply &reply, const QString &description, const QVariantMap &extra)
{
    HttpResponse response;
    response.status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    response.statusText = reply.attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
    for (const auto &[name, value] : reply.rawHeaderPairs())
        response.headers.set(name, value);
    response.body = reply.readAll();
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

// Watches one reply through its phases and aborts it when a phase outlasts its limit or
// the caller cancels. Lives as long as the reply.
class ReplyWatch : public QObject
{
public:
    ReplyWatch(QNetworkReply *reply, const HttpClientOptions &options,
        const std::optional<CancelToken> &cancel)
        : QObject(reply)
        , m_reply(reply)
        , m_limits {options.connectTimeout, options.sendTimeout, options.receiveTimeout}
    {
        m_timer.setSingleShot(true);
        connect(&m_timer, &QTimer::timeout, this, [this] { abortWith(timeoutKind()); });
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
        const auto received = [this] { enter(Phase::Receive); };
        connect(reply, &QNetworkReply::metaDataChanged, this, received);
        connect(reply, &QNetworkReply::downloadProgress, this, received);
        connect(reply, &QNetworkReply::sslErrors, this, [this](const QList<QSslError> &errors) {
            m_sslFailed = true;
            for (const auto &error : errors)
                m_cause += error.errorString().toStdString() + "; ";
        });
        connect(reply, &QNetworkReply::finished, &m_timer, &QTimer::stop);
        if (cancel) {
            connect(static_cast<detail::CancelNotifier *>(cancel->notifier()),
                &detail::CancelNotifier::cancelled, this,
                [this] { abortWith(HttpFailureKind::Cancelled); });
        }
    }

    std::optional<HttpFailureKind> abortedAs() const { return m_aborted; }
    bool sslFailed() const { return m_sslFailed; }
    const std::string &sslCause() const { return m_cause; }

private:
    void enter(Phase phase)
    {
        m_phase = phase;
        m_timer.start(m_limits[static_cast<int>(phase)]);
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

    void abortWith(HttpFailureKind kind)
    {
        if (m_aborted || m_reply->isFinished())
            return;
        m_aborted = kind;
        m_reply->abort();
    }

    QNetworkReply *m_reply;
    // By value: the watch may outlive the client whose options it was given.
    std::chrono::milliseconds m_limits[3];
    QTimer m_timer;
    Phase m_phase = Phase::Connect;
    std::optional<HttpFailureKind> m_aborted;
    bool m_sslFailed = false;
    std::string m_cause;
};

} // namespace

HttpClient::HttpClient(HttpClientOptions options)
    : m_shared(std::make_shared<Shared>())
{
    m_shared->options = std::move(options);
    m_shared->manager.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    m_shared->manager.setAutoDeleteReplies(false);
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

void HttpClient::close()
{
    m_shared->closed = true;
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
            ? shared->manager.sendCustomRequest(outgoing, request.method, *request.body)
            : shared->manager.sendCustomRequest(outgoing, request.method),
        later);
    auto *watch = new ReplyWatch(reply.get(), shared->options, request.cancelToken);
    co_await reply.get();

    if (const auto aborted = watch->abortedAs())
        throw fail(HttpFailure(*aborted, description, toString(*aborted)));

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

    HttpResponse response = readResponse(*reply, description, request.extra);
    const bool accepted = response.status >= 200 && response.status <= 299;
    if (!response.body.isEmpty()) {
        if (isJson(response)) {
            auto parsed = nlohmann::json::parse(
                response.body.cbegin(), response.body.cend(), nullptr, false);
            if (!parsed.is_discarded())
                response.json = std::move(parsed);
            else if (accepted)
                throw fail(HttpFailure(HttpFailureKind::Other, description,
                    "answer is not valid JSON", std::move(response)));
        } else {
            response.json = nlohmann::json(response.body.toStdString());
        }
    }
    if (!accepted) {
        const int status = response.status;
        throw fail(HttpFailure(HttpFailureKind::BadResponse, description,
            "status " + std::to_string(status), std::move(response)));
    }
    co_return response;
}

} // namespace core
