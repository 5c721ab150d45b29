#pragma once

// Asks the stand-in API server whether a ticket holds (its control route
// POST /__control/calls/sfu/ticket), trusting only the server's test CA.

#include <QObject>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>
#include <functional>
#include <optional>

class QNetworkAccessManager;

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

private:
    QUrl m_api;
    QSslConfiguration m_ssl;
    QNetworkAccessManager *m_network;
};

} // namespace sfu
