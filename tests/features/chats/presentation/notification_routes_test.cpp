// Routing of notification taps: what each payload opens, and taps that arrive while another is
// routed or before the account is usable are kept and routed later.
#include "features/chats/presentation/notification_routes.h"

#include <gtest/gtest.h>

using namespace chats;

namespace {

const QString kAnna = QStringLiteral("5c6d7e8f-1a2b-4c3d-9e4f-000000000001");
const QString kBoris = QStringLiteral("5c6d7e8f-1a2b-4c3d-9e4f-000000000002");
const QString kRemoved = QStringLiteral("5c6d7e8f-1a2b-4c3d-9e4f-000000000003");
const QString kRequest = QStringLiteral("0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9");

// Answers of the contact list and the emergency inbox are held until the test releases them.
class Port final : public NotificationRoutePort
{
public:
    bool unavailable = false;
    bool inForeground = true;
    std::optional<QString> pending;
    std::optional<QString> active;
    std::vector<std::string> opened;
    std::vector<std::function<void(std::optional<std::vector<RouteContact>>)>> contactAnswers;
    std::optional<QString> alertSender;

    bool accountUnavailable() const override { return unavailable; }
    bool foreground() const override { return inForeground; }
    std::optional<QString> pendingPayload() const override { return pending; }
    void clearPendingPayload() override { pending.reset(); }
    std::optional<QString> activePeerId() const override { return active; }
    void emergencyPeer(std::function<void(std::optional<QString>)> done) override
    {
        done(alertSender);
    }
    void refreshedContacts(
        std::function<void(std::optional<std::vector<RouteContact>>)> done) override
    {
        contactAnswers.push_back(std::move(done));
    }
    void checkIncomingCall() override { opened.push_back("call"); }
    void openServiceChat() override { opened.push_back("service"); }
    void openDevices() override { opened.push_back("devices"); }
    void openRequests(const std::optional<QString> &id) override
    {
        opened.push_back("requests:" + id.value_or("").toStdString());
    }
    void openChat(const RouteContact &contact, const QString &title) override
    {
        opened.push_back("chat:" + contact.id.right(1).toStdString() + ":" + title.toStdString());
    }

    // Answers the oldest waiting list request.
    void answerContacts()
    {
        ASSERT_FALSE(contactAnswers.empty());
        auto done = std::move(contactAnswers.front());
        contactAnswers.erase(contactAnswers.begin());
        done(std::vector<RouteContact> {{kAnna, "anna", QStringLiteral("  Анна  "), {}, true},
            {kBoris, "boris", std::nullopt, {}, true}});
    }
};

} // namespace

TEST(NotificationRoutesTest, EachPayloadOpensItsScreen)
{
    struct Case
    {
        QString payload;
        std::optional<QString> active;
        std::vector<std::string> expected;
        bool pendingCleared;
    };
    const std::vector<Case> cases {
        {"call", {}, {"call"}, true},
        {"service-chat", {}, {"service"}, true},
        {"devices", {}, {"devices"}, true},
        {"requests", {}, {"requests:"}, true},
        {"request:" + kRequest, {}, {"requests:" + kRequest.toStdString()}, true},
        {"request:not-a-uuid", {}, {}, false},
        {kAnna, {}, {"chat:1:Анна"}, true},
        {kBoris, {}, {"chat:2:boris"}, true},
        // The chat already in front opens no second screen.
        {kAnna, kAnna, {}, true},
        {kRemoved, {}, {}, true},
        {"emergency", {}, {"chat:2:boris"}, true},
        {"update-me", {}, {}, false},
    };
    for (const auto &c : cases) {
        Port port;
        port.active = c.active;
        port.pending = c.payload;
        port.alertSender = kBoris;
        NotificationRouter router(port);
        router.tapped(c.payload);
        if (!port.contactAnswers.empty())
            port.answerContacts();
        EXPECT_EQ(port.opened, c.expected) << c.payload.toStdString();
        EXPECT_EQ(!port.pending.has_value(), c.pendingCleared) << c.payload.toStdString();
        EXPECT_FALSE(router.opening());
    }

    Port port;
    port.pending = QStringLiteral("emergency");
    NotificationRouter router(port);
    router.tapped(QStringLiteral("emergency"));
    EXPECT_TRUE(port.opened.empty());
    EXPECT_FALSE(port.pending.has_value());
}

TEST(NotificationRoutesTest, TapsDuringARouteAreRoutedAfterIt)
{
    Port port;
    NotificationRouter router(port);
    router.tapped(kAnna);
    EXPECT_TRUE(router.opening());
    router.tapped(QStringLiteral("devices"));
    router.tapped(kBoris);
    EXPECT_TRUE(port.opened.empty());
    EXPECT_EQ(router.waiting(), 2u);
    port.answerContacts();
    EXPECT_EQ(port.opened, (std::vector<std::string> {"chat:1:Анна", "devices"}));
    port.answerContacts();
    EXPECT_EQ(port.opened, (std::vector<std::string> {"chat:1:Анна", "devices", "chat:2:boris"}));
    EXPECT_FALSE(router.opening());
}

TEST(NotificationRoutesTest, AResumeWhileATapIsRoutedOpensItOnce)
{
    // The host keeps the tapped payload pending until it is routed; the scope's start resumes
    // meanwhile.
    Port port;
    NotificationRouter router(port);
    port.pending = kAnna;
    router.tapped(kAnna);
    router.resume();
    EXPECT_EQ(router.waiting(), 0u);
    port.answerContacts();
    EXPECT_EQ(port.opened, (std::vector<std::string> {"chat:1:Анна"}));
    EXPECT_TRUE(port.contactAnswers.empty());
    EXPECT_FALSE(router.opening());
}

TEST(NotificationRoutesTest, TapsBeforeTheAccountOrForegroundWaitForIt)
{
    Port port;
    port.unavailable = true;
    port.pending = kAnna;
    NotificationRouter router(port);
    router.tapped(kAnna);
    router.tapped(QStringLiteral("service-chat"));
    EXPECT_TRUE(port.contactAnswers.empty());
    EXPECT_EQ(router.waiting(), 2u);

    port.unavailable = false;
    port.inForeground = false;
    router.resume();
    EXPECT_TRUE(port.contactAnswers.empty());

    port.inForeground = true;
    router.resume();
    // The account goes away while the list loads: the tap stays for its return.
    port.unavailable = true;
    port.answerContacts();
    EXPECT_TRUE(port.opened.empty());
    EXPECT_EQ(port.pending, kAnna);

    port.unavailable = false;
    router.resume();
    port.answerContacts();
    EXPECT_EQ(port.opened, (std::vector<std::string> {"chat:1:Анна", "service"}));
    EXPECT_EQ(router.waiting(), 0u);
}
