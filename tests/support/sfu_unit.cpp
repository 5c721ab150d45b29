#include "sfu_unit.h"

#include "stand_in_server.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTimer>
#include <QUuid>
#include <QWebSocket>
#include <stdexcept>

namespace {

constexpr int kStartMs = 10000;
constexpr int kStopMs = 3000;

[[noreturn]] void fail(const QString &why)
{
    throw std::runtime_error(("stand-in media unit: " + why).toStdString());
}

QString newId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

QJsonObject apiCall(StandInServer &server, const QByteArray &verb, const QString &path,
    const QString &secret, const QJsonValue &body = QJsonValue::Undefined)
{
    QNetworkAccessManager network;
    QNetworkRequest request(server.url(path));
    request.setSslConfiguration(server.sslConfiguration());
    if (!secret.isEmpty())
        request.setRawHeader("Authorization", "Bearer " + secret.toUtf8());
    QByteArray payload;
    // An undefined body sends nothing, JSON null sends the literal text null, and an object is
    // sent in compact form. Values of other kinds are not sent.
    if (body.isObject() || body.isNull()) {
        payload = body.isNull() ? QByteArray("null")
                                : QJsonDocument(body.toObject()).toJson(QJsonDocument::Compact);
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    }
    // The manager is the reply's parent, so the reply is declared after it and deleted first; the
    // other way round it would be deleted twice.
    std::unique_ptr<QNetworkReply> reply(network.sendCustomRequest(request, verb, payload));
    QEventLoop loop;
    // The loop is the timer's context object, so a timer still pending when the function returns
    // goes away with it.
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    const auto answer = QJsonDocument::fromJson(reply->readAll()).object();
    // A timeout leaves the reply unfinished, and an answer that is not a JSON object parses to an
    // empty one, so both fail here just like an explicit refusal. The HTTP status is not looked
    // at.
    if (!reply->isFinished() || !answer.value("ok").toBool())
        fail(QStringLiteral("%1 %2 refused: %3")
                 .arg(QString::fromLatin1(verb), path,
                     QString::fromUtf8(QJsonDocument(answer).toJson(QJsonDocument::Compact))));
    return answer;
}

} // namespace

QJsonObject SfuUnit::api(StandInServer &server, const QByteArray &verb, const QString &path,
    const QString &secret, const QJsonValue &body)
{
    return apiCall(server, verb, path, secret, body);
}

bool SfuUnit::available()
{
    return QFileInfo::exists(QStringLiteral(VESK_SFU_UNIT_PROGRAM));
}

// If a step here throws, ~SfuUnit does not run; the QProcess member's own destructor then kills
// the child.
SfuUnit::SfuUnit(StandInServer &server, Options options)
    : m_process(std::make_unique<QProcess>())
    , m_server(&server)
{
    QStringList arguments {"--api", server.origin().toString(), "--ca", server.caFile(),
        "--ice-servers", QString::fromUtf8(QJsonDocument(options.iceServers).toJson())};
    for (const auto &address : options.localAddresses)
        arguments << "--local-address" << address;
    m_process->setProgram(QStringLiteral(VESK_SFU_UNIT_PROGRAM));
    m_process->setArguments(arguments);
    // Under the address sanitizer every allocation is unwound the slow way, for the leak
    // suppressions' sake, which made the unit answer a join after the program's 10 s. The unit is
    // a test tool: it keeps the memory checks but unwinds fast and leaves leaks unreported (a fast
    // stack ends in GLib, where no suppression can match it).
    auto environment = QProcessEnvironment::systemEnvironment();
    // Without the slow unwinding option the child simply inherits this process's environment.
    const QString sanitizer = environment.value(QStringLiteral("ASAN_OPTIONS"));
    if (sanitizer.contains(QLatin1String("fast_unwind_on_malloc=0"))) {
        environment.insert(QStringLiteral("ASAN_OPTIONS"),
            QString(sanitizer)
                .replace(QLatin1String("fast_unwind_on_malloc=0"),
                    QLatin1String("fast_unwind_on_malloc=1"))
                .replace(QLatin1String("detect_leaks=1"), QLatin1String("detect_leaks=0")));
        m_process->setProcessEnvironment(environment);
    }
    // Standard output is kept for the ready line; the unit's error output goes straight to the
    // test's own.
    m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process->start();
    if (!m_process->waitForStarted(kStartMs))
        fail("cannot start: " + m_process->errorString());
    const QDeadlineTimer deadline(kStartMs);
    // Output can arrive in pieces, so this waits for a whole line, with one deadline over all the
    // rounds.
    while (!m_process->canReadLine()) {
        if (m_process->state() != QProcess::Running || deadline.hasExpired()) {
            m_process->kill();
            m_process->waitForFinished(kStopMs);
            fail(QStringLiteral("no ready line"));
        }
        m_process->waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
    }
    const auto line = QString::fromUtf8(m_process->readLine()).trimmed();
    // "ready 40123" gives 40123. A missing port, or further words after it, makes the conversion
    // yield 0, which is rejected below.
    m_port = quint16(line.section(' ', 1).toUInt());
    if (!line.startsWith("ready ") || m_port == 0)
        fail("bad ready line: " + line);

    m_control = std::make_unique<QWebSocket>();
    QEventLoop loop;
    QTimer::singleShot(kStartMs, &loop, &QEventLoop::quit);
    QObject::connect(m_control.get(), &QWebSocket::connected, &loop, &QEventLoop::quit);
    m_control->open(QUrl(QStringLiteral("ws://127.0.0.1:%1/control").arg(m_port)));
    loop.exec();
    // The loop ends on connection and on timeout alike, so the state tells which it was.
    if (m_control->state() != QAbstractSocket::ConnectedState)
        fail("the control socket does not open");
    // Registration comes last, so the server learns the URL once the unit is up.
    registerWith(server);
}

SfuUnit::~SfuUnit()
{
    // An exception leaving a destructor would end the program, so a failed call is swallowed. The
    // server object is not owned and must still exist here, even if it no longer answers.
    try {
        apiCall(*m_server, "POST", "/__control/calls/sfu", {}, QJsonValue::Null);
    } catch (const std::exception &) {
        // The server may be gone already; the unit goes all the same.
    }
    m_control.reset();
    if (m_process->state() == QProcess::NotRunning)
        return;
    // Stopping escalates from end of input to terminate to kill, waiting up to kStopMs after each.
    m_process->closeWriteChannel();
    if (m_process->waitForFinished(kStopMs))
        return;
    m_process->terminate();
    if (!m_process->waitForFinished(kStopMs)) {
        m_process->kill();
        m_process->waitForFinished(kStopMs);
    }
}

QUrl SfuUnit::url() const
{
    return QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(m_port));
}

qint64 SfuUnit::processId() const
{
    return m_process->processId();
}

bool SfuUnit::running() const
{
    return m_process->state() == QProcess::Running;
}

void SfuUnit::registerWith(StandInServer &server)
{
    // The destructor will report to this server from now on.
    m_server = &server;
    server.control("POST", "/calls/sfu", QJsonObject {{"url", url().toString()}});
}

QJsonObject SfuUnit::control(QJsonObject order, int timeoutMs)
{
    // A fresh id for each order means that a late reply to one that timed out is not taken for the
    // answer to the next.
    const int id = m_nextOrder++;
    order.insert("id", id);
    QJsonObject reply;
    QEventLoop loop;
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    // Connected before sending, so the reply cannot be missed. The handler refers to locals of
    // this call and must be disconnected before it returns.
    const auto connection = QObject::connect(
        m_control.get(), &QWebSocket::textMessageReceived, &loop, [&](const QString &text) {
            const auto message = QJsonDocument::fromJson(text.toUtf8()).object();
            if (message.value("id").toInt() == id) {
                reply = message;
                loop.quit();
            }
        });
    m_control->sendTextMessage(QString::fromUtf8(QJsonDocument(order).toJson()));
    loop.exec();
    QObject::disconnect(connection);
    // Without an answer the reply is still empty, so a timeout throws just as a refusal does.
    if (!reply.value("ok").toBool())
        fail("control order refused or unanswered: " + order.value("op").toString());
    return reply;
}

void SfuUnit::setFaults(const QJsonObject &faults)
{
    auto order = faults;
    // The faults share one object with the order's own fields, so keys named op or id in them are
    // overwritten.
    order.insert("op", "faults");
    control(order);
}

std::vector<SfuUnit::Seat> SfuUnit::seat(StandInServer &server, int count)
{
    // A count below 2 still gives two seats: the first creates the group and needs somebody to
    // invite.
    std::vector<Seat> seats(std::size_t(std::max(count, 2)));
    for (auto &seat : seats) {
        seat.accountId = newId();
        // Two UUIDs of 16 bytes make a 32-byte secret, 44 characters in base64.
        seat.deviceSecret = QString::fromLatin1(
            (QUuid::createUuid().toRfc4122() + QUuid::createUuid().toRfc4122()).toBase64());
        apiCall(server, "POST", "/api/v1/users", {},
            QJsonObject {{"accountId", seat.accountId},
                {"nickname", "seat" + seat.accountId.left(8)}, {"deviceSecret", seat.deviceSecret},
                {"deviceName", "Mac"}, {"platform", "macos"}});
    }
    for (std::size_t i = 0; i < seats.size(); ++i) {
        // Takes each pair once, the earlier seat asking and the later accepting: three seats give
        // 0-1, 0-2 and 1-2.
        for (std::size_t j = i + 1; j < seats.size(); ++j) {
            const auto request = newId();
            apiCall(server, "PUT", "/api/v1/contact-requests/" + request, seats[i].deviceSecret,
                QJsonObject {{"userId", seats[j].accountId}});
            apiCall(server, "POST", "/api/v1/contact-requests/" + request + "/accept",
                seats[j].deviceSecret);
        }
    }
    const auto groupId = newId();
    QJsonArray invitations;
    for (std::size_t i = 1; i < seats.size(); ++i)
        invitations.append(QJsonObject {{"accountId", seats[i].accountId}, {"offer", "inv"}});
    apiCall(server, "POST", "/api/v1/calls/groups", seats[0].deviceSecret,
        QJsonObject {{"groupId", groupId}, {"invitations", invitations}});
    // The group must exist before the invited seats can join; seat 0 is its creator and does not
    // join separately.
    for (std::size_t i = 1; i < seats.size(); ++i)
        apiCall(server, "POST", "/api/v1/calls/groups/" + groupId + "/join", seats[i].deviceSecret);
    for (auto &seat : seats) {
        // Each seat prepares under its own secret with a fresh nonce. Fields absent from the
        // session become empty strings and do not throw.
        const auto session = apiCall(server, "POST", "/api/v1/calls/sfu/" + groupId + "/prepare",
            seat.deviceSecret, QJsonObject {{"nonce", newId()}})
                                 .value("session")
                                 .toObject();
        seat.groupId = groupId;
        seat.room = session.value("room").toString();
        seat.token = session.value("token").toString();
        seat.url = session.value("url").toString();
    }
    return seats;
}
