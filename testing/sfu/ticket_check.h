#pragma once

// Asks the stand-in API server whether a ticket holds (its control route
// POST /__control/calls/sfu/ticket) and tells it of devices that went for good
// (POST /__control/calls/sfu/gone), trusting only the server's test CA.

#include <QObject>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>
#include <functional>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;

namespace sfu {

struct TicketHolder
{
    QString room;
    QString accountId;
};

class TicketCheck : public QObject
{
    Q_OBJECT

public:
    TicketCheck(QUrl api, const QString &caFile, QObject *parent = nullptr);

    // done gets the holder, or nothing when the server refuses the ticket or cannot be asked.
    void check(const QString &token, std::function<void(std::optional<TicketHolder>)> done);
    // Tells the server that the ticket's device went without a leave and did not come back, so
    // that it leaves the call there too; a ticket that no longer holds changes nothing.
    void gone(const QString &token);

private:
    QNetworkReply *post(const QString &path, const QString &token);

    QUrl m_api;
    QSslConfiguration m_ssl;
    QNetworkAccessManager *m_network;
};

} // namespace sfu
