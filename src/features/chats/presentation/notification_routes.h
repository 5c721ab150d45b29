#pragma once

// Where a tap on a system notification leads, and the routing of taps for the home screen's
// scope: one tap at a time; a tap that arrives meanwhile is not routed, and one that comes while
// the account is unusable or the window is not in front waits as the notifications' pending
// payload for the next resume.

#include <QObject>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

namespace chats {

struct NotificationTarget
{
    enum class Kind { Emergency, Call, ServiceChat, Devices, Requests, Chat, None };
    Kind kind = Kind::None;
    QString id; // the request id or the contact id
    bool operator==(const NotificationTarget &) const = default;
};

NotificationTarget notificationTarget(const QString &payload);

struct RouteContact
{
    QString id;
    QString nickname;
    std::optional<QString> displayName;
    std::optional<QString> avatarId;
    bool canMessage = false;
};

// The contact list loaded anew for a tap. A failed load leaves the tap pending for the next
// resume; a wait that ran out of time counts as a list without the contact.
struct RefreshedContacts
{
    enum class Outcome { Listed, TimedOut, Failed };
    Outcome outcome = Outcome::Failed;
    std::vector<RouteContact> contacts; // when listed
};

// What the router needs of the account, the notifications, the lists and the navigator.
class NotificationRoutePort
{
public:
    virtual ~NotificationRoutePort() = default;
    virtual bool accountUnavailable() const = 0;
    virtual bool foreground() const = 0;
    virtual std::optional<QString> pendingPayload() const = 0;
    virtual void clearPendingPayload() = 0;
    virtual std::optional<QString> activePeerId() const = 0;
    // Each answers exactly once through `done`, later or at once; the emergency peer is none on
    // failure.
    virtual void emergencyPeer(std::function<void(std::optional<QString>)> done) = 0;
    virtual void refreshedContacts(std::function<void(RefreshedContacts)> done) = 0;
    virtual void checkIncomingCall() = 0;
    virtual void openServiceChat() = 0;
    virtual void openDevices() = 0;
    virtual void openRequests(const std::optional<QString> &requestId) = 0;
    virtual void openChat(const RouteContact &contact, const QString &title) = 0;
};

class NotificationRouter : public QObject
{
    Q_OBJECT

public:
    explicit NotificationRouter(NotificationRoutePort &port, QObject *parent = nullptr);
    ~NotificationRouter() override;

    // A tap from the tap stream.
    void tapped(const QString &payload);
    // The application came to the foreground: route the pending payload.
    void resume();
    bool opening() const { return m_opening; }

private:
    void open(const QString &payload);
    void route(const QString &payload);
    void routeContact(const QString &payload);
    void finish();
    bool blocked() const;

    NotificationRoutePort &m_port;
    bool m_opening = false;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace chats
