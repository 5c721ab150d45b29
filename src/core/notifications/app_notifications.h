#pragma once

#include "core/channels/host_channel.h"
#include "core/state/provider.h"

#include <QObject>
#include <QString>
#include <QVariantList>
#include <optional>
#include <qcoro/qcorotask.h>

namespace core {

// The process's one notification service: message, contact-request, missed-call, security and
// emergency notifications with the product name as title and a fixed body (never a message
// text or a name), grouped per account and conversation; captures and clears delivered ones
// through the host, and reports taps with their payload. Every operation swallows its
// failures. Remote push does not exist on this platform; its members answer so.
class AppNotifications : public QObject
{
    Q_OBJECT
public:
    static AppNotifications &instance();
    explicit AppNotifications(std::shared_ptr<HostMessenger> messenger, QObject *parent = nullptr);
    ~AppNotifications() override;

    QCoro::Task<> initialize();
    bool isInitialized() const { return m_initialized; }

    QCoro::Task<bool> show(QString key, bool isContactRequest, QString sound,
        bool missedCall = false, std::optional<QString> callHistoryId = std::nullopt);
    QCoro::Task<bool> showSecurity(QString eventType, QString sound);
    QCoro::Task<bool> showEmergency();

    // Items {"id", "time"} of the key's delivered notifications; empty on any failure.
    QCoro::Task<QVariantList> capture(QString key);
    QCoro::Task<> clear(QString key, QVariantList captured);
    QCoro::Task<> dismiss(QVariantList captured);
    QCoro::Task<> requestLocalPermission();

    // Push is off here.
    QCoro::Task<> dismissIncomingCall(QString callId);
    QCoro::Task<std::optional<QString>> refreshToken();
    QCoro::Task<bool> ensurePushReady();

    std::optional<QString> pendingPayload() const { return m_pendingPayload; }
    void clearPendingPayload() { m_pendingPayload.reset(); }
    std::optional<QString> currentAccountId() const { return m_accountId; }
    void setCurrentAccountId(std::optional<QString> accountId)
    {
        m_accountId = std::move(accountId);
    }

    // 31-bit FNV-1a over the key's UTF-16 code units.
    static qint64 notificationId(const QString &key);
    // The thread of a key under the current account.
    QString group(const QString &key) const;
    QString missedCallTag(const QString &key, const QString &callHistoryId) const;

signals:
    void tapped(const QString &payload);
    // Never emitted on this platform.
    void pushMessage(const QVariantMap &message);
    void tokenRefreshed(const QString &token);

private:
    QCoro::Task<bool> initializeService();
    QCoro::Task<bool> post(
        QString key, QString body, std::optional<QString> soundFile, bool urgent);
    void onTap(const QString &payload);

    HostChannel m_plugin;
    HostChannel m_system;
    bool m_initialized = false;
    bool m_handlerSet = false;
    std::optional<QString> m_pendingPayload;
    std::optional<QString> m_accountId;
};

extern const state::Provider<AppNotifications> appNotificationsProvider;

} // namespace core
