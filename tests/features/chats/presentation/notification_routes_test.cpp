// Routing of notification taps: what each payload opens; a tap that arrives while another is
// routed is not routed, and one that comes before the account is usable or the window is in front
// waits, as the notifications' one pending payload, for the next resume.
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
    std::vector<std::function<void(RefreshedContacts)>> contactAnswers;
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
    void refreshedContacts(std::function<void(RefreshedContacts)> done) override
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

    // As the notifications do: the tap becomes the pending payload, then goes out on the stream.
    void tap(NotificationRouter &router, const QString &payload)
    {
        pending = payload;
        router.tapped(payload);
    }

    // Answers the oldest waiting list request: the list, or no list and why.
    void answerContacts(RefreshedContacts::Outcome outcome = RefreshedContacts::Outcome::Listed)
    {
        ASSERT_FALSE(contactAnswers.empty());
        auto done = std::move(contactAnswers.front());
        contactAnswers.erase(contactAnswers.begin());
        RefreshedContacts answer {outcome, {}};
        if (outcome == RefreshedContacts::Outcome::Listed)
            answer.contacts = {{kAnna, "anna", QStringLiteral("  Анна  "), {}, true},
                {kBoris, "boris", std::nullopt, {}, true}};
        done(std::move(answer));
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

TEST(NotificationRoutesTest, ATapWhileAnotherIsRoutedIsNotRouted)
{
    Port port;
    NotificationRouter router(port);
    port.tap(router, kAnna);
    EXPECT_TRUE(router.opening());
    port.tap(router, QStringLiteral("devices"));
    port.tap(router, kBoris);
    EXPECT_TRUE(port.opened.empty());
    EXPECT_EQ(port.contactAnswers.size(), 1u);
    port.answerContacts();
    EXPECT_EQ(port.opened, (std::vector<std::string> {"chat:1:Анна"}));
    EXPECT_TRUE(port.contactAnswers.empty());
    EXPECT_FALSE(port.pending.has_value());
    EXPECT_FALSE(router.opening());
    // The next tap is routed again.
    port.tap(router, QStringLiteral("devices"));
    EXPECT_EQ(port.opened, (std::vector<std::string> {"chat:1:Анна", "devices"}));
}

TEST(NotificationRoutesTest, AResumeWhileATapIsRoutedOpensItOnce)
{
    // The host keeps the tapped payload pending until it is routed; the scope's start resumes
    // meanwhile.
    Port port;
    NotificationRouter router(port);
    port.tap(router, kAnna);
    router.resume();
    port.answerContacts();
    EXPECT_EQ(port.opened, (std::vector<std::string> {"chat:1:Анна"}));
    EXPECT_TRUE(port.contactAnswers.empty());
    EXPECT_FALSE(router.opening());
}

TEST(NotificationRoutesTest, TapsBeforeTheAccountOrForegroundLeaveTheNewestForTheResume)
{
    Port port;
    port.unavailable = true;
    NotificationRouter router(port);
    port.tap(router, kBoris);
    port.tap(router, kAnna);
    EXPECT_TRUE(port.contactAnswers.empty());

    port.unavailable = false;
    port.inForeground = false;
    router.resume();
    EXPECT_TRUE(port.contactAnswers.empty());

    port.inForeground = true;
    router.resume();
    // The account goes away while the list loads: the tap stays pending for the next resume.
    port.unavailable = true;
    port.answerContacts();
    EXPECT_TRUE(port.opened.empty());
    EXPECT_EQ(port.pending, kAnna);
    EXPECT_FALSE(router.opening());

    port.unavailable = false;
    router.resume();
    port.answerContacts();
    // Only the newest of the waiting taps opens.
    EXPECT_EQ(port.opened, (std::vector<std::string> {"chat:1:Анна"}));
    EXPECT_TRUE(port.contactAnswers.empty());
    EXPECT_FALSE(port.pending.has_value());
}

TEST(NotificationRoutesTest, AListThatFailedToLoadLeavesTheTapForTheNextResume)
{
    using Outcome = RefreshedContacts::Outcome;
    const struct
    {
        const char *why;
        QString payload;
        Outcome outcome;
        bool staysPending;
    } cases[] = {
        {"a failed load", kAnna, Outcome::Failed, true},
        {"a failed load after an alert", QStringLiteral("emergency"), Outcome::Failed, true},
        // The wait for the list has its limit: then the tap is done with.
        {"a wait that ran out", kAnna, Outcome::TimedOut, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        Port port;
        port.alertSender = kAnna;
        NotificationRouter router(port);
        port.tap(router, c.payload);
        port.answerContacts(c.outcome);
        EXPECT_TRUE(port.opened.empty());
        EXPECT_EQ(port.pending.has_value(), c.staysPending);
        EXPECT_FALSE(router.opening());

        router.resume();
        if (c.staysPending)
            port.answerContacts();
        EXPECT_TRUE(port.contactAnswers.empty());
        EXPECT_EQ(port.opened,
            c.staysPending ? std::vector<std::string> {"chat:1:Анна"}
                           : std::vector<std::string> {});
        EXPECT_FALSE(port.pending.has_value());
    }
}
