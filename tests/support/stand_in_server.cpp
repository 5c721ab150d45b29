// Starts and drives the Node stand-in server. Control calls block on a local event loop with a
// time limit, so tests can script the server between steps without coroutines.
#include "stand_in_server.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTimer>
#include <QUrlQuery>
#include <stdexcept>

namespace {

// Applies twice in the constructor, once to launching node and once to its ready line, so a failed
// start can block for up to about 30 s.
constexpr int kStartMs = 15000;
// Allowed for each of the three stages in stop(), so a process that ignores the first two costs
// about 6 s before the kill.
constexpr int kStopMs = 3000;
// Margin on top of a server-side wait, so the server answers before we give up.
constexpr int kWaitMarginMs = 5000;

// Every failure in this fixture is thrown from here, so a test sees one exception type with one
// prefix. Nothing after a call to it runs.
[[noreturn]] void fail(const QString &what)
{
    throw std::runtime_error(("stand-in server: " + what).toStdString());
}

// VESK_NODE wins and is used as given; a wrong path shows up only when the process fails to start.
// PATH is searched only when the variable is unset or empty.
QString nodeProgram()
{
    const QString configured = qEnvironmentVariable("VESK_NODE");
    if (!configured.isEmpty())
        return configured;
    const QString found = QStandardPaths::findExecutable(QStringLiteral("node"));
    if (found.isEmpty())
        fail(QStringLiteral("node is not on PATH"));
    return found;
}

// The function-local static is built on first use, so it does not depend on the order in which
// other statics are set up. The slot may be empty, before the first use and again after
// stopShared().
std::unique_ptr<StandInServer> &sharedSlot()
{
    static std::unique_ptr<StandInServer> instance;
    return instance;
}

// A plain function because qAddPostRoutine takes a function pointer. It leaves the slot empty, so
// a later shared() would start a fresh server and register this routine again.
void stopShared()
{
    sharedSlot().reset();
}

// The fields common to the scripted answers below; each caller adds the keys that say what should
// happen to the request.
QJsonObject scriptBase(const QString &method, const QString &pathPattern, int times)
{
    return {{"method", method}, {"path", pathPattern}, {"times", times}};
}

} // namespace

StandInServer::StandInServer()
    : m_process(std::make_unique<QProcess>())
{
    if (!QCoreApplication::instance())
        fail(QStringLiteral("needs a QCoreApplication"));
    // The macro must expand to a string literal, since QStringLiteral takes nothing else.
    const QString script = QStringLiteral(VESK_STAND_IN_SERVER);
    m_process->setProgram(nodeProgram());
    m_process->setArguments({script});
    // Running in the script's own folder makes its relative paths independent of where the test
    // was started.
    m_process->setWorkingDirectory(QFileInfo(script).absolutePath());
    // Its stderr (off unless VESK_STAND_IN_VERBOSE=1, and start failures) joins the test's.
    m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process->start();
    if (!m_process->waitForStarted(kStartMs))
        fail("cannot start node: " + m_process->errorString());

    QByteArray line;
    const QDeadlineTimer deadline(kStartMs);
    // Waits for a whole line rather than for any bytes, because the pipe may deliver the ready
    // line in pieces.
    while (!m_process->canReadLine()) {
        // Checked on each pass, so a process that dies early is reported at once instead of after
        // the full time limit.
        if (m_process->state() != QProcess::Running) {
            // Its stderr above says why; a missing module means the locked packages are absent.
            fail(QStringLiteral("exited before it was ready (code %1); was `npm ci` run in "
                                "testing/server?")
                     .arg(m_process->exitCode()));
        }
        if (deadline.hasExpired()) {
            // A constructor that throws never gets its destructor run, so the process has to be
            // stopped here before fail().
            stop();
            fail(QStringLiteral("no ready line within %1 ms").arg(kStartMs));
        }
        // The lower bound of 1 ms covers a deadline that runs out just after the check above; the
        // next pass then reports the timeout.
        m_process->waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
    }
    line = m_process->readLine();

    // Text that is not a JSON object parses to an empty one. The origin is then empty and invalid,
    // and the check below rejects the line.
    const QJsonObject ready = QJsonDocument::fromJson(line).object();
    m_origin = QUrl(ready.value("origin").toString());
    m_caFile = ready.value("ca").toString();
    m_caCertificates = QSslCertificate::fromPath(m_caFile, QSsl::Pem);
    // An unreadable CA file gives an empty certificate list. Without a certificate no TLS
    // connection to the server could be verified, so that counts as a failed start too.
    if (!m_origin.isValid() || m_origin.scheme() != "https" || m_caCertificates.isEmpty()) {
        stop();
        fail("bad ready line: " + QString::fromUtf8(line));
    }
    // Created last, because control() takes a non-null manager as the sign that the server is
    // running.
    m_network = std::make_unique<QNetworkAccessManager>();
}

StandInServer::~StandInServer()
{
    stop();
}

StandInServer &StandInServer::shared()
{
    auto &slot = sharedSlot();
    // The post routine is registered only when a server was really started; if the constructor
    // throws, the slot stays empty and the next call tries again.
    if (!slot) {
        slot = std::make_unique<StandInServer>();
        // Stop while the application object still exists: QProcess and the network manager
        // need it, and static destruction comes too late.
        qAddPostRoutine(stopShared);
    }
    return *slot;
}

// Can be called repeatedly: a process that is not running ends it early. Dropping the network
// manager first makes any later control() fail at once instead of waiting for a server that is
// going away.
void StandInServer::stop()
{
    m_network.reset();
    if (!m_process || m_process->state() == QProcess::NotRunning)
        return;
    // The gentlest step comes first: end of input on stdin, then a terminate request, then a kill,
    // each tried only if the one before did not end the process in time.
    m_process->closeWriteChannel();
    if (m_process->waitForFinished(kStopMs))
        return;
    m_process->terminate();
    if (m_process->waitForFinished(kStopMs))
        return;
    m_process->kill();
    m_process->waitForFinished(kStopMs);
}

QUrl StandInServer::url(const QString &pathAndQuery) const
{
    return QUrl(m_origin.toString(QUrl::RemovePath) + pathAndQuery);
}

QSslConfiguration StandInServer::sslConfiguration() const
{
    // Changes a copy; the process-wide default stays as it is, so a client must be given this
    // configuration explicitly to accept the test CA.
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setCaCertificates(m_caCertificates);
    return configuration;
}

qint64 StandInServer::processId() const
{
    return m_process ? m_process->processId() : 0;
}

// Looks synchronous but runs a nested event loop, so other timers and slots of this thread can
// fire before it returns. Callers must not rely on their objects standing still meanwhile.
QJsonObject StandInServer::control(
    const QByteArray &verb, const QString &pathAndQuery, const QJsonValue &body, int timeoutMs)
{
    if (!m_network)
        fail(QStringLiteral("not running"));
    QNetworkRequest request(url("/__control" + pathAndQuery));
    request.setSslConfiguration(sslConfiguration());
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    QByteArray payload;
    // An Undefined body sends no payload and no content type. Only arrays and objects can be sent:
    // any other value, such as a string or null, becomes {}.
    if (!body.isUndefined()) {
        const QJsonDocument document
            = body.isArray() ? QJsonDocument(body.toArray()) : QJsonDocument(body.toObject());
        payload = document.toJson(QJsonDocument::Compact);
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    }
    std::unique_ptr<QNetworkReply> reply(m_network->sendCustomRequest(request, verb, payload));

    QEventLoop loop;
    QTimer limit;
    limit.setSingleShot(true);
    // Either the answer or the timer ends the loop; isFinished() below tells which one it was.
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    limit.start(timeoutMs);
    loop.exec();
    if (!reply->isFinished()) {
        reply->abort();
        fail(QStringLiteral("%1 %2 took over %3 ms")
                 .arg(QString::fromLatin1(verb), pathAndQuery)
                 .arg(timeoutMs));
    }
    const QByteArray answer = reply->readAll();
    // A refused connection or failed TLS handshake leaves no status, which reads as 0 and so takes
    // the failure path below, where errorString() names the cause.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status != 200) {
        fail(QStringLiteral("%1 %2 answered %3 (%4): %5")
                 .arg(QString::fromLatin1(verb), pathAndQuery)
                 .arg(status)
                 .arg(reply->errorString(), QString::fromUtf8(answer)));
    }
    // An answer that is not a JSON object becomes an empty one, so callers reading a missing key
    // get 0, false or an empty array.
    return QJsonDocument::fromJson(answer).object();
}

void StandInServer::reset()
{
    control("POST", "/reset");
}

namespace {

// Adds the filters to whatever the query already holds; empty filters are left out. The pattern is
// percent-encoded, "/users/{id}" giving %2Fusers%2F%7Bid%7D, so that none of its characters can be
// taken for query syntax.
QString logQuery(const QString &method, const QString &pathPattern, QUrlQuery query)
{
    if (!method.isEmpty())
        query.addQueryItem("method", method);
    if (!pathPattern.isEmpty())
        query.addQueryItem("path", QString::fromLatin1(QUrl::toPercentEncoding(pathPattern)));
    const QString text = query.toString(QUrl::FullyEncoded);
    return text.isEmpty() ? QString() : "?" + text;
}

} // namespace

QJsonArray StandInServer::log(const QString &method, const QString &pathPattern)
{
    return control("GET", "/log" + logQuery(method, pathPattern, {})).value("entries").toArray();
}

QJsonArray StandInServer::waitForLog(
    const QString &method, const QString &pathPattern, int count, int timeoutMs)
{
    QUrlQuery query;
    query.addQueryItem("count", QString::number(count));
    query.addQueryItem("timeoutMs", QString::number(timeoutMs));
    // The local limit exceeds the server's own: a 5000 ms wait gets 10000 ms here, so running out
    // of time comes back as a short list and not as an exception.
    return control("GET", "/log/wait" + logQuery(method, pathPattern, query), QJsonValue::Undefined,
        timeoutMs + kWaitMarginMs)
        .value("entries")
        .toArray();
}

void StandInServer::script(const QJsonObject &order)
{
    control("POST", "/script", order);
}

void StandInServer::dropScripts()
{
    control("DELETE", "/script");
}

void StandInServer::answerNext(const QString &method, const QString &pathPattern, int status,
    const QJsonValue &body, int times)
{
    // Inserting an Undefined body leaves the "body" key out of the order, whereas a JSON null is
    // sent as null.
    QJsonObject order = scriptBase(method, pathPattern, times);
    order.insert("status", status);
    order.insert("body", body);
    script(order);
}

void StandInServer::answerNextRaw(const QString &method, const QString &pathPattern, int status,
    const QByteArray &raw, int times, std::optional<int> truncateAt)
{
    QJsonObject order = scriptBase(method, pathPattern, times);
    order.insert("status", status);
    // JSON strings cannot carry arbitrary bytes, so the body travels as Base64.
    order.insert("rawBase64", QString::fromLatin1(raw.toBase64()));
    if (truncateAt)
        order.insert("truncateAt", *truncateAt);
    script(order);
}

void StandInServer::delayNext(
    const QString &method, const QString &pathPattern, int delayMs, int times)
{
    QJsonObject order = scriptBase(method, pathPattern, times);
    order.insert("delayMs", delayMs);
    script(order);
}

void StandInServer::dropNext(const QString &method, const QString &pathPattern, int times)
{
    QJsonObject order = scriptBase(method, pathPattern, times);
    order.insert("drop", true);
    script(order);
}

void StandInServer::redirectNext(const QString &method, const QString &pathPattern,
    const QString &location, int status, int times)
{
    QJsonObject order = scriptBase(method, pathPattern, times);
    order.insert("status", status);
    order.insert("redirect", location);
    script(order);
}

void StandInServer::addAccount(
    const QString &id, const QString &deviceSecret, const QJsonObject &more)
{
    // The id and secret are inserted after the extra fields, so they win if `more` holds the same
    // keys.
    QJsonObject account = more;
    account.insert("id", id);
    account.insert("deviceSecret", deviceSecret);
    control("POST", "/accounts", account);
}

int StandInServer::pushEvent(const QString &accountId, const QJsonObject &frame)
{
    return control("POST", "/events", QJsonObject {{"accountId", accountId}, {"frame", frame}})
        .value("sent")
        .toInt();
}

int StandInServer::pushEventText(const QString &accountId, const QString &text)
{
    // The text travels inside a JSON string, which lets a test send a frame that is not valid JSON
    // itself.
    return control("POST", "/events", QJsonObject {{"accountId", accountId}, {"text", text}})
        .value("sent")
        .toInt();
}

// Too few clients in time gives false rather than an exception, thanks to the same margin as in
// waitForLog(). A failed control call still throws.
bool StandInServer::waitForEventClients(const QString &accountId, int count, int timeoutMs)
{
    QUrlQuery query;
    query.addQueryItem("accountId", QString::fromLatin1(QUrl::toPercentEncoding(accountId)));
    query.addQueryItem("count", QString::number(count));
    query.addQueryItem("timeoutMs", QString::number(timeoutMs));
    return control("GET", "/events/clients?" + query.toString(QUrl::FullyEncoded),
        QJsonValue::Undefined, timeoutMs + kWaitMarginMs)
        .value("ok")
        .toBool();
}
