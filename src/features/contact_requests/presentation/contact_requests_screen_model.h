#pragma once

// The requests screen over the request controller: three lists as the controller holds them
// (the request to open first and marked), their tab and empty texts, and the user's actions,
// whose messages come back as notices.

#include "features/contact_requests/presentation/request_screen_links.h"

#include <QObject>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <optional>
#include <string>

namespace core {
class UtcTime;
}

namespace contact_requests {

class ContactRequestsScreenModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the root controller")
    // Items {id, peerId, title, nickname, displayName, avatarId, greeting, unreadable, expires,
    // busy, opened}.
    Q_PROPERTY(QVariantList incoming READ incoming NOTIFY changed)
    Q_PROPERTY(QVariantList outgoing READ outgoing NOTIFY changed)
    // Items {id, title, nickname, displayName, avatarId, busy}.
    Q_PROPERTY(QVariantList blocked READ blocked NOTIFY changed)
    Q_PROPERTY(QString incomingTab READ incomingTab NOTIFY changed)
    Q_PROPERTY(bool incomingMore READ incomingMore NOTIFY changed)
    Q_PROPERTY(bool outgoingMore READ outgoingMore NOTIFY changed)
    Q_PROPERTY(bool blockedMore READ blockedMore NOTIFY changed)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(bool keyBusy READ keyBusy NOTIFY changed)

public:
    // Without a request id the screen refreshes; with one it pages on until that request shows.
    ContactRequestsScreenModel(
        RequestScreenLinks links, std::optional<std::string> requestId, QObject *parent = nullptr);
    ~ContactRequestsScreenModel() override;

    QVariantList incoming() const;
    QVariantList outgoing() const;
    QVariantList blocked() const;
    QString incomingTab() const;
    bool incomingMore() const;
    bool outgoingMore() const;
    bool blockedMore() const;
    bool loading() const;
    QString errorText() const;
    bool keyBusy() const;

    // The text of an empty tab: "incoming", "outgoing" or "blocked".
    Q_INVOKABLE QString emptyText(const QString &tab) const;
    Q_INVOKABLE void start();
    Q_INVOKABLE void refresh();
    Q_INVOKABLE void accept(const QString &requestId) { decide(requestId, "accept"); }
    Q_INVOKABLE void reject(const QString &requestId) { decide(requestId, "reject"); }
    Q_INVOKABLE void cancel(const QString &requestId) { decide(requestId, "cancel"); }
    Q_INVOKABLE void block(const QString &userId, bool on);
    Q_INVOKABLE void loadMore(bool incoming);
    Q_INVOKABLE void loadMoreBlocked();
    Q_INVOKABLE void rotateKey();
    Q_INVOKABLE void revokeKey();

    // "Действует до " text of an expiry: day.month.year hour:minute in local time.
    static QString expiryText(const core::UtcTime &time);

signals:
    void changed();
    void notice(const QString &text);

private:
    void decide(const QString &requestId, const char *action);
    QVariantList requests(bool incoming) const;
    QCoro::Task<void> startNow();
    QCoro::Task<void> runNow(std::function<QCoro::Task<std::optional<std::string>>()> action);
    QCoro::Task<void> awaitNow(std::function<QCoro::Task<void>()> operation);

    RequestScreenLinks m_links;
    std::optional<std::string> m_requestId;
};

} // namespace contact_requests
