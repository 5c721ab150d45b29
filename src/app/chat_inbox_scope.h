#pragma once

// The layer between the history gate and the home: while it exists the account's background
// chat work runs (the request-key publisher and the chat inbox), the tray shows the attention
// count, and taps on system notifications open their screens. The call keys are prepared while
// the application is in front.

#include "features/chats/presentation/notification_routes.h"

#include <QObject>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <memory>
#include <optional>

namespace core::state {
class Container;
}

namespace app {

// What the scope reaches outside the state holders; App fills it from the process's
// notifications and tray, tests with doubles.
struct ChatInboxScopeHost
{
    std::function<std::optional<QString>()> pendingPayload;
    std::function<void()> clearPendingPayload;
    // Subscribes to the tap stream; the result ends the subscription.
    std::function<std::function<void()>(std::function<void(const QString &)>)> taps;
    std::function<void(int)> setAttentionCount;
};

ChatInboxScopeHost desktopInboxScopeHost(core::state::Container &container);

class ChatInboxScope : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the root controller")

public:
    ChatInboxScope(
        core::state::Container &container, ChatInboxScopeHost host, QObject *parent = nullptr);
    ~ChatInboxScope() override;

    // The application's lifecycle, as Qt reports it (the constructor follows the application).
    void applicationStateChanged(Qt::ApplicationState state);
    // Whether the services were started and the tap stream is listened to.
    bool started() const { return m_started; }
    bool opening() const;

signals:
    // What a tap opens; the root view pushes the page.
    void serviceChatRequested();
    void devicesRequested();
    // requestId empty: the list without a request.
    void requestsRequested(const QString &requestId);
    // {id, title, nickname, displayName, avatarId}
    void chatRequested(const QVariantMap &peer);

private:
    class Port;
    void startServices();
    bool accountUnavailable() const;

    core::state::Container &m_container;
    ChatInboxScopeHost m_host;
    std::unique_ptr<Port> m_port;
    std::unique_ptr<chats::NotificationRouter> m_router;
    struct Holds;
    std::unique_ptr<Holds> m_holds;
    std::function<void()> m_tapCancel;
    bool m_started = false;
};

} // namespace app
