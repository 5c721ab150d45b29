/*
 * Posts call tickets to two control routes of an API server and reads the answers. check() and
 * gone() both build their request through post(), which puts the token in a JSON body, and both
 * handle the reply later, when the network manager signals that it finished. Failure of the
 * request, an unreadable answer and an answer without a holder look the same to the caller of
 * check(): no holder.
 */
#include "ticket_check.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslCertificate>

namespace sfu {

namespace {

constexpr int kCheckLimitMs = 5000;
// A longer answer is cut here, no longer parses as JSON and so counts as a refusal.
constexpr qint64 kMaxAnswer = 16 * 1024;

} // namespace

TicketCheck::TicketCheck(QUrl api, const QString &caFile, QObject *parent)
    : QObject(parent)
    , m_api(std::move(api))
    , m_ssl(QSslConfiguration::defaultConfiguration())
    , m_network(new QNetworkAccessManager(this))
{
    // Without a file the default configuration keeps its own certificates.
    if (!caFile.isEmpty())
        m_ssl.setCaCertificates(QSslCertificate::fromPath(caFile));
}

QNetworkReply *TicketCheck::post(const QString &path, const QString &token)
{
    QUrl url = m_api;
    // Replaces whatever path the configured origin carries.
    url.setPath(path);
    QNetworkRequest request(url);
    request.setSslConfiguration(m_ssl);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setTransferTimeout(kCheckLimitMs);
    return m_network->post(
        request, QJsonDocument(QJsonObject {{QStringLiteral("token"), token}}).toJson());
}

void TicketCheck::gone(const QString &token)
{
    auto *reply = post(QStringLiteral("/__control/calls/sfu/gone"), token);
    connect(reply, &QNetworkReply::finished, this, [reply] {
        reply->deleteLater();
        if (reply->error() != QNetworkReply::NoError)
            qWarning() << "the server did not hear of a device gone:" << reply->errorString();
    });
}

void TicketCheck::check(const QString &token, std::function<void(std::optional<TicketHolder>)> done)
{
    auto *reply = post(QStringLiteral("/__control/calls/sfu/ticket"), token);
    connect(reply, &QNetworkReply::finished, this, [reply, done = std::move(done)] {
        reply->deleteLater();
        if (reply->error() != QNetworkReply::NoError)
            return done(std::nullopt);
        const auto holder
            = QJsonDocument::fromJson(reply->read(kMaxAnswer)).object().value("holder").toObject();
        const auto room = holder.value("room").toString();
        const auto accountId = holder.value("accountId").toString();
        // Missing JSON fields read as empty strings, so this also catches malformed answers.
        if (room.isEmpty() || accountId.isEmpty())
            return done(std::nullopt);
        done(TicketHolder {room, accountId});
    });
}

} // namespace sfu
