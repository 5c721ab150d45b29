/*
 * Sends failure reports and device bindings to the diagnostics API, one at a time and without
 * letting ordinary failures reach the caller. report turns an error into a code and cleaned
 * frames, and setDeviceSecret remembers the secret; both then queue a job and wait for it. drain
 * runs the queue in order, and sendReport drops a report already delivered or tried too recently
 * before it posts. The shared DiagnosticsState carries queue, secret and delivery records, and
 * jobs hold it by shared pointer, so they can finish after the ClientDiagnostics object is gone.
 */
#include "core/diagnostics/client_diagnostics.h"

#include "core/config/api_config.h"
#include "core/config/app_info.h"
#include "core/diagnostics/sanitized_stack.h"
#include "core/failure/failure.h"
#include "core/network/http_client.h"
#include "core/storage/storage_failure_diagnostics.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QObject>
#include <QTimer>
#include <deque>
#include <map>
#include <qcoro/qcorosignal.h>
#include <set>

Q_LOGGING_CATEGORY(lcDiagnostics, "app.diagnostics")

namespace core {

namespace {

constexpr std::chrono::milliseconds kRequestTimeout {3000};

// Lets a caller wait for a queued job. The flag is needed beside the signal, because a job may
// finish before anyone is listening.
class JobDone : public QObject
{
    Q_OBJECT
public:
    bool done = false;
    void finish()
    {
        // Set before the signal, so code resumed by it already sees the job as done.
        done = true;
        emit finished();
    }
signals:
    void finished();
};

QCoro::Task<bool> sendOnce(QUrl baseUrl, std::optional<QSslConfiguration> tls, QByteArray method,
    QString path, nlohmann::ordered_json body, std::optional<std::string> secret)
{
    HttpClientOptions options;
    options.baseUrl = baseUrl;
    options.defaultHeaders.set("Accept", "application/json");
    options.connectTimeout = options.sendTimeout = options.receiveTimeout = kRequestTimeout;
    options.tls = std::move(tls);
    auto client = std::make_shared<HttpClient>(std::move(options));
    HttpRequest request;
    request.method = method;
    request.path = path;
    request.body = QByteArray::fromStdString(body.dump());
    request.contentType = "application/json";
    if (secret)
        request.headers.set("Authorization", "Bearer " + QByteArray::fromStdString(*secret));
    bool delivered = false;
    try {
        const HttpResponse response = co_await client->send(std::move(request));
        // Success means exactly 204; another status, even 200, counts as undelivered, as does an
        // exception.
        delivered = response.status == 204;
    } catch (const std::exception &) {
        delivered = false;
    }
    client->close();
    // This runs inside the reply's signal; the client's network manager must outlive it.
    QTimer::singleShot(0, QCoreApplication::instance(), [client] {});
    co_return delivered;
}

} // namespace

DiagnosticSenders httpDiagnosticSenders(QUrl baseUrl, std::optional<QSslConfiguration> tls)
{
    // The three functions fill DiagnosticSenders by position, so their order has to match its
    // members.
    return {
        [baseUrl, tls](nlohmann::ordered_json body) {
            return sendOnce(baseUrl, tls, "POST", QStringLiteral("/api/v1/diagnostics"),
                std::move(body), std::nullopt);
        },
        [baseUrl, tls](nlohmann::ordered_json body, std::string secret) {
            return sendOnce(baseUrl, tls, "POST", QStringLiteral("/api/v1/diagnostics/device"),
                std::move(body), std::move(secret));
        },
        [baseUrl, tls](nlohmann::ordered_json body, std::string secret) {
            return sendOnce(baseUrl, tls, "PUT",
                QStringLiteral("/api/v1/diagnostics/device/installation"), std::move(body),
                std::move(secret));
        },
    };
}

std::string defaultFailureCode(std::exception_ptr error)
{
    // The same code the storage-error page shows, so a report names the keychain's failure.
    return StorageFailureDiagnostics::code(error);
}

namespace detail {

struct DiagnosticsState
{
    // Declared before store, because the constructor builds store from options.statePath and
    // members are initialised in declaration order.
    ClientDiagnosticsOptions options;
    FileDiagnosticStateStore store;
    std::optional<std::string> secret;
    // Keyed by release and code, and marks attempts whether or not they succeeded; the steady
    // clock keeps the waiting time independent of changes to the system time.
    std::map<QString, std::chrono::steady_clock::time_point> lastAttempt;
    // The same keys for reports delivered by this process, which spares reading the state file
    // again.
    std::set<QString> delivered;
    std::deque<std::pair<std::function<QCoro::Task<>()>, std::shared_ptr<JobDone>>> jobs;
    bool draining = false;

    explicit DiagnosticsState(ClientDiagnosticsOptions given)
        : options(std::move(given))
        , store(options.statePath)
    { }
};

} // namespace detail

namespace {

using StatePtr = std::shared_ptr<detail::DiagnosticsState>;

// The queue: one job at a time, in call order; a failed job ends silently.
QCoro::Task<> drain(StatePtr state)
{
    state->draining = true;
    while (!state->jobs.empty()) {
        // Plain locals: structured bindings do not survive a suspension with GCC 12.
        std::function<QCoro::Task<>()> job = std::move(state->jobs.front().first);
        std::shared_ptr<JobDone> done = std::move(state->jobs.front().second);
        // Removed before the await, so the queue holds just the waiting jobs while the locals own
        // the running one.
        state->jobs.pop_front();
        try {
            co_await job();
        } catch (const std::exception &error) {
            qCInfo(lcDiagnostics) << "diagnostics job ended:" << error.what();
        } catch (...) { }
        // Reached after a failed job too, otherwise its caller would wait for ever. The resumed
        // caller may queue another job right here; draining is still true, so the loop picks that
        // job up on its next pass.
        done->finish();
    }
    state->draining = false;
}

QCoro::Task<> enqueue(StatePtr state, std::function<QCoro::Task<>()> job)
{
    auto done = std::make_shared<JobDone>();
    state->jobs.emplace_back(std::move(job), done);
    // Starts the loop when it is idle. The call runs in place until a job first suspends.
    if (!state->draining)
        drain(state);
    // A job that never suspended has already emitted its signal inside drain, and waiting for it
    // now would not end.
    if (!done->done)
        co_await qCoro(done.get(), &JobDone::finished);
}

// Passes a report through its filters, the in-memory ones before the state file, and records it
// once the server accepted it. Invalid metadata ends it before anything is stored or sent.
QCoro::Task<> sendReport(StatePtr state, QString code, DiagnosticStage stage,
    std::vector<DiagnosticFrame> frames, std::optional<std::string> secret)
{
    const DiagnosticMetadata metadata = state->options.metadata();
    if (!metadata.valid())
        co_return;
    const QString key = metadata.release() + u':' + code;
    if (state->delivered.count(key))
        co_return;
    const auto now = state->options.clock();
    if (const auto last = state->lastAttempt.find(key);
        last != state->lastAttempt.end() && now - last->second < ClientDiagnostics::kRetryAfter)
        co_return;
    // Noted before sending, so a failed attempt also holds back the same code for kRetryAfter;
    // another code or release has its own key and is not delayed.
    state->lastAttempt[key] = now;

    DiagnosticState stored = state->store.load(metadata.release());
    // The stored list covers deliveries by earlier runs, which the in-memory set does not know.
    if (stored.sent.contains(code))
        co_return;
    nlohmann::ordered_json body;
    body["installationId"] = stored.installationId.toStdString();
    body["appVersion"] = metadata.appVersion.toStdString();
    body["buildNumber"] = metadata.buildNumber.toStdString();
    body["platform"] = metadata.platform.toStdString();
    body["stage"] = wireText(stage);
    body["code"] = code.toStdString();
    if (!frames.empty()) {
        auto &list = body["frames"] = nlohmann::ordered_json::array();
        for (const auto &frame : frames)
            list.push_back({{"file", frame.file}, {"method", frame.method}, {"line", frame.line},
                {"column", frame.column}});
    }
    bool sent = false;
    // With a device secret the report goes to the authenticated endpoint, otherwise to the
    // anonymous one.
    if (secret)
        sent = co_await state->options.senders.device(std::move(body), *secret);
    else
        sent = co_await state->options.senders.anonymous(std::move(body));
    // Nothing is marked as sent, so a later report of the same code can try again after the
    // waiting time.
    if (!sent)
        co_return;
    state->delivered.insert(key);
    // stored was loaded before the await, yet it is still current as far as this queue goes,
    // because no other job runs in between.
    stored.sent << code;
    state->store.save(stored);
}

QCoro::Task<> bindInstallation(StatePtr state, std::string secret)
{
    const DiagnosticMetadata metadata = state->options.metadata();
    if (!metadata.valid())
        co_return;
    const DiagnosticState stored = state->store.load(metadata.release());
    // The secret may have changed while the job was queued. If A is replaced by B before A's turn,
    // the job for A stops here and the one for B does the binding.
    if (state->secret != secret)
        co_return;
    nlohmann::ordered_json body;
    body["installationId"] = stored.installationId.toStdString();
    co_await state->options.senders.bind(std::move(body), std::move(secret));
}

} // namespace

ClientDiagnostics::ClientDiagnostics(ClientDiagnosticsOptions options)
{
    // Fills in the clock and the code lookup where the options leave them empty; the metadata and
    // sender functions have no default here.
    if (!options.clock)
        options.clock = [] { return std::chrono::steady_clock::now(); };
    if (!options.codeOf)
        options.codeOf = defaultFailureCode;
    m_state = std::make_shared<detail::DiagnosticsState>(std::move(options));
}

ClientDiagnostics::~ClientDiagnostics() = default;

QCoro::Task<> ClientDiagnostics::report(
    DiagnosticError error, DiagnosticStage stage, std::optional<std::string> stack)
{
    std::vector<DiagnosticFrame> frames;
    std::optional<std::string> secret;
    QString code;
    // Preparing a report can itself throw, for instance in codeOf; the report is then dropped, so
    // that reporting an error does not raise a second one.
    try {
        frames = SanitizedStack::clean(stack);
        // Taken now and not when the job runs, so the report goes out under the secret in force
        // when it was made.
        secret = m_state->secret;
        if (const auto *failure = std::get_if<DiagnosticFailure>(&error))
            code = QString::fromLatin1(wireCode(*failure));
        else
            code = QString::fromStdString(
                m_state->options.codeOf(std::get<std::exception_ptr>(error)));
        // At these two stages the storage-load code is replaced by the unhandled-error code; at
        // other stages it is kept.
        if (code == QLatin1String(kStorageLoadFailedCode)
            && (stage == DiagnosticStage::toolkitError || stage == DiagnosticStage::unhandledAsync))
            code = QString::fromLatin1(kUnhandledErrorCode);
    } catch (...) {
        co_return;
    }
    auto state = m_state;
    // The lambda is no coroutine itself: sendReport takes its arguments by value, so the task owns
    // its copies and does not depend on the captures.
    std::function<QCoro::Task<>()> job = [state, code, stage, frames, secret]() {
        return sendReport(state, code, stage, frames, secret);
    };
    co_await enqueue(state, std::move(job));
}

QCoro::Task<> ClientDiagnostics::setDeviceSecret(std::optional<std::string> secret)
{
    // Setting the same secret again queues no second binding.
    if (secret == m_state->secret)
        co_return;
    // Stored at once and not in a job, so later reports use it and queued bindings can tell
    // whether they are outdated.
    m_state->secret = secret;
    if (!secret)
        co_return;
    auto state = m_state;
    std::function<QCoro::Task<>()> job
        = [state, secret = *secret]() { return bindInstallation(state, secret); };
    co_await enqueue(state, std::move(job));
}

std::shared_ptr<ClientDiagnostics> createClientDiagnostics()
{
    QUrl base;
    try {
        base = QUrl(QString::fromStdString(ApiConfig::resolve()));
    } catch (const ApiConfigurationException &) {
        // Reports then fail to send, like any unreachable server.
    }
    return createClientDiagnostics(base, std::nullopt);
}

std::shared_ptr<ClientDiagnostics> createClientDiagnostics(
    const QUrl &base, std::optional<QSslConfiguration> tls)
{
    ClientDiagnosticsOptions options;
    options.statePath = FileDiagnosticStateStore::defaultPath();
    // A function and not a value: each job asks for the metadata when it runs.
    options.metadata = [] {
        const AppInfo info = currentAppInfo();
        return DiagnosticMetadata {
            info.version, info.buildNumber, QString::fromLatin1(kPlatformWord)};
    };
    options.senders = httpDiagnosticSenders(base, std::move(tls));
    return std::make_shared<ClientDiagnostics>(std::move(options));
}

const state::Provider<ClientDiagnostics> clientDiagnosticsProvider {"clientDiagnostics",
    [](state::Ref &) { return createClientDiagnostics(); }, /*keepAlive=*/true};

} // namespace core

#include "client_diagnostics.moc"
