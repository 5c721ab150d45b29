/*
 * Turns a notification's payload into a target and carries the tap through to a screen or chat.
 * tapped() and resume() both enter through open(), which sets m_opening; route() then either
 * finishes at once or waits for the port, and finish() clears the flag at the end of the path. A
 * contact tap needs a fresh contact list before a chat opens, and an emergency tap first asks for
 * the peer and then follows the same path. Callbacks share m_alive with the router, so an answer
 * that comes after its destruction is ignored.
 */
#include "features/chats/presentation/notification_routes.h"

#include <QRegularExpression>

namespace chats {

namespace {

// Checks only the 8-4-4-4-12 shape in hex digits of either case; version and variant digits are
// not looked at.
bool isUuid(const QString &text)
{
    static const QRegularExpression pattern(QStringLiteral(
        "^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$"));
    return pattern.match(text).hasMatch();
}

} // namespace

// The fixed words are compared exactly, case included. A bare UUID is a contact id, while
// "request:" followed by a UUID is a request id; anything else gives Kind::None.
NotificationTarget notificationTarget(const QString &payload)
{
    using Kind = NotificationTarget::Kind;
    if (payload == QLatin1String("emergency"))
        return {Kind::Emergency, {}};
    if (payload == QLatin1String("call"))
        return {Kind::Call, {}};
    if (payload == QLatin1String("service-chat"))
        return {Kind::ServiceChat, {}};
    if (payload == QLatin1String("devices"))
        return {Kind::Devices, {}};
    if (payload == QLatin1String("requests"))
        return {Kind::Requests, {}};
    if (payload.startsWith(QLatin1String("request:"))) {
        // 8 is the length of "request:". A malformed id gives no target rather than the plain
        // request list.
        const QString id = payload.mid(8);
        return isUuid(id) ? NotificationTarget {Kind::Requests, id} : NotificationTarget {};
    }
    if (isUuid(payload))
        return {Kind::Chat, payload};
    return {};
}

NotificationRouter::NotificationRouter(NotificationRoutePort &port, QObject *parent)
    : QObject(parent)
    , m_port(port)
{ }

NotificationRouter::~NotificationRouter()
{
    *m_alive = false;
}

bool NotificationRouter::blocked() const
{
    return m_port.accountUnavailable() || !m_port.foreground();
}

void NotificationRouter::tapped(const QString &payload)
{
    open(payload);
}

void NotificationRouter::resume()
{
    if (const auto pending = m_port.pendingPayload())
        open(*pending);
}

void NotificationRouter::open(const QString &payload)
{
    // One tap at a time; the notifications keep the newest tap pending meanwhile.
    if (m_opening || blocked())
        return;
    // Set before routing because the port may answer at once, and finish() would then run inside
    // route().
    m_opening = true;
    route(payload);
}

void NotificationRouter::finish()
{
    m_opening = false;
}

void NotificationRouter::route(const QString &payload)
{
    using Kind = NotificationTarget::Kind;
    const NotificationTarget target = notificationTarget(payload);
    switch (target.kind) {
    case Kind::Emergency: {
        // The callback holds its own reference to the flag, so it can read it even when the router
        // is gone; members may be touched only after that check.
        auto alive = m_alive;
        m_port.emergencyPeer([this, alive](std::optional<QString> peer) {
            if (!*alive)
                return;
            if (!peer) {
                // Without a peer there is nothing to open; left pending, the payload would be
                // tried again on the next resume.
                m_port.clearPendingPayload();
                finish();
                return;
            }
            routeContact(*peer);
        });
        // Returns without finish(): m_opening stays set until the callback or routeContact() ends
        // the tap.
        return;
    }
    case Kind::Call:
        m_port.clearPendingPayload();
        m_port.checkIncomingCall();
        break;
    case Kind::ServiceChat:
        m_port.clearPendingPayload();
        m_port.openServiceChat();
        break;
    case Kind::Devices:
        m_port.clearPendingPayload();
        m_port.openDevices();
        break;
    case Kind::Requests:
        m_port.clearPendingPayload();
        m_port.openRequests(target.id.isEmpty() ? std::nullopt : std::optional(target.id));
        break;
    case Kind::Chat:
        routeContact(payload);
        return;
    case Kind::None:
        break;
    }
    finish();
}

void NotificationRouter::routeContact(const QString &payload)
{
    auto alive = m_alive;
    m_port.refreshedContacts([this, alive, payload](RefreshedContacts refreshed) {
        if (!*alive)
            return;
        // The account is asked again because it may have become unusable while the list was
        // loading.
        if (m_port.accountUnavailable()
            || refreshed.outcome == RefreshedContacts::Outcome::Failed) {
            // The pending payload stays for the next resume.
            finish();
            return;
        }
        // From here the tap counts as handled, even if the contact is not listed or cannot be
        // messaged.
        m_port.clearPendingPayload();
        const RouteContact *found = nullptr;
        for (const auto &contact : refreshed.contacts) {
            if (contact.id == payload && contact.canMessage) {
                found = &contact;
                break;
            }
        }
        // A chat already open with this peer is not opened twice; with no active peer the
        // comparison is unequal and the chat opens.
        if (found && m_port.activePeerId() != payload) {
            // A display name that is missing or only white space falls back to the nickname.
            const QString title = found->displayName && !found->displayName->trimmed().isEmpty()
                ? found->displayName->trimmed()
                : found->nickname;
            m_port.openChat(*found, title);
        }
        finish();
    });
}

} // namespace chats
