/*
 * Runs backgroundCallNotificationAction against fake gateways and checks that a decline reaches
 * the server only while the payload, the stored account, the clock and the server's own pending
 * call or invitation agree. A table row changes one thing in a new Fixture through arrange, act()
 * runs the action to its end, and the ids recorded by the fakes are compared with the expected
 * ones. The host's callbacks read the Fixture at the moment they are called, so a row can change
 * the state before the action or, through whileAsked, in the middle of it.
 */
#include "features/calls/domain/call_failure.h"
#include "features/calls/group/group_calls_gateway.h"
#include "features/calls/keys/background_call_notification_action.h"
#include "settle.h"

#include <gtest/gtest.h>

namespace calls {
namespace {

const std::string kCall = "0f8e4a52-61b4-4bd2-9a3e-7c1d2b3e4f50";
const std::string kOther = "9a1b2c3d-4e5f-4a6b-8c7d-0e1f2a3b4c5d";
// The fixture's clock starts here and payload expiries are written relative to it, so the results
// don't depend on real time.
constexpr std::int64_t kNow = 1'800'000'000'000;

class PendingCall final : public CallsGateway
{
public:
    // What incoming() reports; empty means that the server has no call ringing.
    std::optional<IncomingCallInfo> pending;
    std::vector<std::pair<std::string, std::string>> ended;
    // Runs inside incoming(), so a row can change the account or the clock while the action is
    // waiting for the server's answer.
    std::function<void()> whileAsked;

    QCoro::Task<StartCallOutcome> start(std::string, std::string, std::string) override
    {
        co_return StartCallOutcome::unavailable;
    }
    QCoro::Task<IceServersResult> iceServers(std::string, std::optional<std::string>) override
    {
        co_return IceServersResult {};
    }
    QCoro::Task<std::optional<IncomingCallInfo>> incoming() override
    {
        // The hook comes before the copy below, so a change it made to pending would also show in
        // the answer.
        if (whileAsked)
            whileAsked();
        // A copy: g++ 12 moves from a member named in co_return.
        const auto now = pending;
        co_return now;
    }
    QCoro::Task<AcceptCallOutcome> accept(std::string, std::string) override
    {
        co_return AcceptCallOutcome::notFound;
    }
    QCoro::Task<bool> frame(std::string, std::string) override { co_return false; }
    QCoro::Task<void> end(std::string callId, std::string reason) override
    {
        // Records the id exactly as passed, so the letter case chosen by the action is part of
        // what the tests compare.
        ended.emplace_back(callId, reason);
        co_return;
    }
};

// The group invitation the server holds for the account, and the declines it was sent.
class PendingGroup final : public GroupCallsGateway
{
public:
    std::optional<GroupRoomInfo> pending;
    std::vector<std::string> declined;

    QCoro::Task<GroupRoomInfo> create(std::string, GroupEnvelopes) override
    {
        // The co_return below is never reached, but it makes this function a coroutine: the
        // exception is kept in the returned task and appears where that is awaited, not at the
        // call itself.
        throw CallFailure("not here");
        co_return GroupRoomInfo {};
    }
    QCoro::Task<std::optional<GroupRoomInfo>> incoming() override
    {
        const auto now = pending;
        co_return now;
    }
    QCoro::Task<GroupRoomInfo> state(std::string) override
    {
        throw CallFailure("not here");
        co_return GroupRoomInfo {};
    }
    QCoro::Task<GroupRoomInfo> join(std::string) override
    {
        throw CallFailure("not here");
        co_return GroupRoomInfo {};
    }
    QCoro::Task<void> decline(std::string groupId) override
    {
        // Kept as passed, because the group test compares the letter case of the id as well.
        declined.push_back(groupId);
        co_return;
    }
    QCoro::Task<void> leave(std::string) override { co_return; }
    QCoro::Task<GroupRoomInfo> invite(
        std::string, std::string, std::int64_t, std::string, GroupEnvelopes) override
    {
        throw CallFailure("not here");
        co_return GroupRoomInfo {};
    }
};

struct Fixture
{
    std::shared_ptr<PendingCall> server = std::make_shared<PendingCall>();
    std::shared_ptr<PendingGroup> groups = std::make_shared<PendingGroup>();
    // Any value counts as a log-out still pending; the rows use "x".
    std::optional<std::string> logout;
    // The secret must match the one the gateway factories below expect.
    std::optional<CallNotificationActionHost::Account> account
        = CallNotificationActionHost::Account {true, "secret"};
    std::int64_t now = kNow;
    int closed = 0;

    // The call and the invitation share the id kCall on purpose: a decline sent to the wrong
    // gateway would find a match there, and the check for an empty record at the end of each row
    // would show it.
    Fixture()
    {
        server->pending = IncomingCallInfo {kCall, kOther, "offer"};
        groups->pending.emplace();
        groups->pending->groupId = kCall;
        groups->pending->hostId = kOther;
    }

    // The callbacks capture this, so the Fixture must outlive the action; act() keeps to that by
    // settling the task before it returns.
    CallNotificationActionHost host()
    {
        CallNotificationActionHost h;
        h.pendingLogout = [this]() -> QCoro::Task<std::optional<std::string>> {
            const auto now = logout;
            co_return now;
        };
        // Reads the account anew on each call. After whileAsked has reset it, a further call gives
        // nullopt, which is how the rows named "meanwhile" take effect.
        h.storedAccount
            = [this]() -> QCoro::Task<std::optional<CallNotificationActionHost::Account>> {
            const auto now = account;
            co_return now;
        };
        // The expectation also holds in the row that changes the secret to "other" while asking: a
        // gateway requested with the new secret would fail the test.
        h.callsGateway = [this](std::string secret) -> std::shared_ptr<CallsGateway> {
            EXPECT_EQ(secret, "secret");
            return server;
        };
        h.groupCallsGateway = [this](std::string secret) -> std::shared_ptr<GroupCallsGateway> {
            EXPECT_EQ(secret, "secret");
            return groups;
        };
        h.close = [this] { ++closed; };
        h.now = [this] { return now; };
        return h;
    }
    // A refused action must still finish without an error, so success is required in all rows and
    // says nothing about whether a decline was sent. A failed ASSERT leaves just this helper; the
    // caller goes on to its own checks.
    void act(const QString &action, const QString &payload)
    {
        ASSERT_TRUE(settle(backgroundCallNotificationAction(action, payload, host())).succeeded());
    }
};

// Builds "kind:id:until", for example "call:0f8e4a52-61b4-4bd2-9a3e-7c1d2b3e4f50:1800000030000"
// for an expiry 30'000 after kNow.
QString payload(const std::string &kind, const std::string &id, std::int64_t until)
{
    return QString::fromStdString(kind + ":" + id + ":" + std::to_string(until));
}

TEST(BackgroundCallNotificationAction, DeclinesOnlyTheCurrentCallOfTheSameAccount)
{
    struct Case
    {
        const char *why;
        QString action;
        QString payload;
        // Left empty when the row needs the fixture unchanged; calling an empty std::function
        // would throw, hence the test before the call.
        std::function<void(Fixture &)> arrange;
        bool declines;
    };
    const auto fresh = payload("call", kCall, kNow + 30'000);
    // The expiry itself already counts as expired. One row has until equal to kNow with the clock
    // at kNow; another moves the clock to kNow + 30'000, exactly the expiry in fresh, while the
    // server is being asked.
    const Case cases[] = {
        {"the pending call", "decline", fresh, {}, true},
        {"another action", "answer", fresh, {}, false},
        {"expired", "decline", payload("call", kCall, kNow), {}, false},
        {"not an identifier", "decline", payload("call", "abc", kNow + 30'000), {}, false},
        {"upper-case identifier of the same call", "decline",
            payload("call", "0F8E4A52-61B4-4BD2-9A3E-7C1D2B3E4F50", kNow + 30'000), {}, true},
        {"the server's id in upper case", "decline", fresh,
            [](Fixture &f) { f.server->pending->callId = "0F8E4A52-61B4-4BD2-9A3E-7C1D2B3E4F50"; },
            true},
        {"an identifier of version 9", "decline",
            payload("call", "0f8e4a52-61b4-9bd2-9a3e-7c1d2b3e4f50", kNow + 30'000), {}, false},
        {"four parts", "decline", fresh + ":x", {}, false},
        {"another kind", "decline", payload("chat", kCall, kNow + 30'000), {}, false},
        {"the server rings another call", "decline", fresh,
            [](Fixture &f) { f.server->pending->callId = kOther; }, false},
        {"no call pending", "decline", fresh, [](Fixture &f) { f.server->pending.reset(); }, false},
        {"a log-out pending", "decline", fresh, [](Fixture &f) { f.logout = "x"; }, false},
        {"no active account", "decline", fresh, [](Fixture &f) { f.account->active = false; },
            false},
        {"the account logged out meanwhile", "decline", fresh,
            [](Fixture &f) { f.server->whileAsked = [&f] { f.account.reset(); }; }, false},
        {"another device secret meanwhile", "decline", fresh,
            [](Fixture &f) { f.server->whileAsked = [&f] { f.account->deviceSecret = "other"; }; },
            false},
        {"expired while asking", "decline", fresh,
            [](Fixture &f) { f.server->whileAsked = [&f] { f.now = kNow + 30'000; }; }, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // A new fixture per row, so that neither recorded declines nor an arranged change carry
        // over.
        Fixture f;
        if (c.arrange)
            c.arrange(f);
        f.act(c.action, c.payload);
        using Ends = std::vector<std::pair<std::string, std::string>>;
        // The call is ended under the lower-case id whichever side wrote it in upper case: both
        // upper-case rows expect kCall here. Group invitations differ, see the next test.
        const Ends declined {{kCall, "declined"}};
        // Comparing the whole list also catches a second end for the same call.
        EXPECT_EQ(f.server->ended, c.declines ? declined : Ends {});
        EXPECT_TRUE(f.groups->declined.empty());
    }
}

TEST(BackgroundCallNotificationAction, DeclinesOnlyTheCurrentGroupInvitation)
{
    struct Case
    {
        const char *why;
        QString payload;
        std::function<void(Fixture &)> arrange;
        bool declines;
    };
    // The kind before the first colon selects the group gateway; id and expiry have the same form
    // as for a call.
    const auto fresh = payload("group-call", kCall, kNow + 30'000);
    const Case cases[] = {
        {"the pending invitation", fresh, {}, true},
        {"the server's group id in upper case", fresh,
            [](Fixture &f) { f.groups->pending->groupId = "0F8E4A52-61B4-4BD2-9A3E-7C1D2B3E4F50"; },
            true},
        {"an upper-case payload of the same invitation",
            payload("group-call", "0F8E4A52-61B4-4BD2-9A3E-7C1D2B3E4F50", kNow + 30'000), {}, true},
        {"expired", payload("group-call", kCall, kNow), {}, false},
        {"not an identifier", payload("group-call", "abc", kNow + 30'000), {}, false},
        {"the server holds another invitation", fresh,
            [](Fixture &f) { f.groups->pending->groupId = kOther; }, false},
        {"no invitation pending", fresh, [](Fixture &f) { f.groups->pending.reset(); }, false},
        {"a log-out pending", fresh, [](Fixture &f) { f.logout = "x"; }, false},
        {"no active account", fresh, [](Fixture &f) { f.account->active = false; }, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        Fixture f;
        if (c.arrange)
            c.arrange(f);
        // Declined under the id as the server wrote it, which a server matching ids as written
        // finds.
        const auto written = f.groups->pending ? f.groups->pending->groupId : std::string();
        f.act("decline", c.payload);
        // With the server's id in upper case and the payload in lower case, the upper-case form is
        // expected; with the cases reversed, the lower-case one. written is empty just in the row
        // without an invitation, where no decline is expected anyway.
        EXPECT_EQ(
            f.groups->declined, c.declines ? std::vector {written} : std::vector<std::string> {});
        EXPECT_TRUE(f.server->ended.empty()) << "a group's id is never ended as a call";
    }
}

} // namespace
} // namespace calls
