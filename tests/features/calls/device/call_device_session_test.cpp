/*
 * Drives call device sessions against a fake host on a message channel. A session asks the host to
 * start, release media and stop, sending each request at most once with the call id and its own
 * session value. In the other direction the host sends hangUp, which goes to the session
 * registered last for that call id. A registration ends with a stop, a media release, a refused
 * start or the session's destruction. HostEnd records the requests, gives a preset answer and can
 * call the app.
 */
#include "features/calls/device/call_device_session.h"
#include "features/calls/domain/call_failure.h"
#include "host_end.h"

#include <gtest/gtest.h>

namespace calls::test {
namespace {

const QString kChannel = QStringLiteral("zemaro/call_device");
const char kCall[] = "6c1d2e3f-4a5b-4c6d-8e7f-0a1b2c3d4e5f";

QVariantMap hangUpFor(const char *callId)
{
    return {{QStringLiteral("callId"), QString::fromLatin1(callId)}};
}

class CallDeviceSessionTest : public ::testing::Test
{
protected:
    // The counter behind hangUps must outlive the session, whose callback writes to it. The false
    // is the earpiece setting.
    std::unique_ptr<CallDeviceSession> session(const char *callId, int *hangUps)
    {
        return std::make_unique<CallDeviceSession>(
            host.app(), callId, false, [hangUps] { ++*hangUps; });
    }

    HostEnd host {{kChannel}};
};

// Eight calls lead to three requests, because repeated steps complete without asking the host
// again.
TEST_F(CallDeviceSessionTest, TellsTheHostOfEachStepOnce)
{
    int hangUps = 0;
    const auto s = session(kCall, &hangUps);
    // Two starts while the first request is under way: one request, both complete.
    auto first = s->start();
    auto second = s->start();
    EXPECT_TRUE(settle(std::move(first)).succeeded());
    EXPECT_TRUE(settle(std::move(second)).succeeded());
    EXPECT_TRUE(settle(s->start()).succeeded());
    EXPECT_TRUE(settle(s->releaseMedia()).succeeded());
    EXPECT_TRUE(settle(s->stop()).succeeded());
    EXPECT_TRUE(settle(s->stop()).succeeded());
    EXPECT_TRUE(settle(s->releaseMedia()).succeeded());
    // After a stop, a start still succeeds but sends nothing, so a late start cannot bring the
    // call back on the host.
    EXPECT_TRUE(settle(s->start()).succeeded());
    EXPECT_TRUE(s->stopped());

    EXPECT_EQ(host.methods(), (std::vector<QString> {"start", "releaseMedia", "stop"}));
    // Every request names the call and the same session of it.
    const QVariant holder = host.requests[0].argument.toMap().value("session");
    EXPECT_TRUE(holder.isValid());
    for (const auto &r : host.requests) {
        SCOPED_TRACE(r.method.toStdString());
        EXPECT_EQ(r.argument.toMap().value("callId").toString(), kCall);
        EXPECT_EQ(r.argument.toMap().value("session"), holder);
    }
    // The host gets a success reply even though no session acts on the message.
    EXPECT_EQ(
        host.callApp(kChannel, "hangUp", hangUpFor(kCall)).kind, core::ChannelReply::Kind::Success);
    EXPECT_EQ(hangUps, 0) << "a stopped session does not hang up";
}

// The stop is sent although no start came before it, and it also blocks the start that follows.
TEST_F(CallDeviceSessionTest, ASessionStoppedBeforeItStartedDoesNotStart)
{
    int hangUps = 0;
    const auto s = session(kCall, &hangUps);
    EXPECT_TRUE(settle(s->stop()).succeeded());
    EXPECT_TRUE(settle(s->start()).succeeded());
    EXPECT_EQ(host.methods(), (std::vector<QString> {"stop"}));
}

// An error, a missing method and a missing handler all end in the same failure for the caller.
TEST_F(CallDeviceSessionTest, AStartTheHostRefusesFailsTheCallAndForgetsTheSession)
{
    const struct
    {
        const char *why;
        core::ChannelReply answer;
    } cases[] = {
        {"error", core::ChannelReply::error("call_device", "Call identifier required")},
        {"not implemented", core::ChannelReply::notImplemented()},
        {"no handler", core::ChannelReply::noHandler()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        host.answer = c.answer;
        int hangUps = 0;
        const auto s = session(kCall, &hangUps);
        auto first = s->start();
        auto second = s->start();
        // Both starts waited on one request, so both must see its failure. Pointers are used
        // because each task is moved into settle.
        for (auto *task : {&first, &second}) {
            const auto outcome = settle(std::move(*task));
            const auto failure = outcome.failure<CallFailure>();
            ASSERT_TRUE(failure);
            EXPECT_EQ(failure->message(), "Не удалось запустить звонок в фоне.");
        }
        // The refused session has to be unregistered, or this message would still reach its
        // callback.
        host.callApp(kChannel, "hangUp", hangUpFor(kCall));
        EXPECT_EQ(hangUps, 0);
    }
    // Three cases with two starts each give three requests, one per session.
    EXPECT_EQ(host.methods(), (std::vector<QString> {"start", "start", "start"}));
}

// Sessions a and b share a call id, and b takes over the hang-up because it started later.
TEST_F(CallDeviceSessionTest, TheHostsHangUpReachesOnlyTheSessionThatOwnsTheCall)
{
    int earlier = 0;
    int later = 0;
    int other = 0;
    const auto a = session(kCall, &earlier);
    const auto b = session(kCall, &later);
    auto c = session("0f1e2d3c-4b5a-4968-a7b6-c5d4e3f2a1b0", &other);
    ASSERT_TRUE(settle(a->start()).succeeded());
    ASSERT_TRUE(settle(b->start()).succeeded());
    ASSERT_TRUE(settle(c->start()).succeeded());

    const struct
    {
        const char *why;
        QString method;
        QVariant argument;
        // Running totals, not changes per row: an unchanged 0, 1, 0 means the message reached no
        // session.
        int earlier, later, other;
    } cases[] = {
        {"the later session owns the id", "hangUp", hangUpFor(kCall), 0, 1, 0},
        {"unknown call", "hangUp", hangUpFor("00000000-0000-4000-8000-000000000000"), 0, 1, 0},
        {"argument not a map", "hangUp", QString(kCall), 0, 1, 0},
        {"id not a text", "hangUp", QVariantMap {{"callId", 7}}, 0, 1, 0},
        {"another method", "stop", hangUpFor(kCall), 0, 1, 0},
        {"the other call", "hangUp", hangUpFor("0f1e2d3c-4b5a-4968-a7b6-c5d4e3f2a1b0"), 0, 1, 1},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.why);
        // Unknown calls, malformed arguments and other methods are ignored but still answered with
        // success.
        EXPECT_EQ(
            host.callApp(kChannel, k.method, k.argument).kind, core::ChannelReply::Kind::Success);
        EXPECT_EQ(earlier, k.earlier);
        EXPECT_EQ(later, k.later);
        EXPECT_EQ(other, k.other);
    }

    // The earlier session's stop tells the host for its own share and leaves the later one
    // registered.
    host.requests.clear();
    EXPECT_TRUE(settle(a->stop()).succeeded());
    ASSERT_EQ(host.methods(), (std::vector<QString> {"stop"}));
    EXPECT_EQ(host.requests[0].argument.toMap().value("callId").toString(), kCall);
    EXPECT_NE(host.requests[0].argument.toMap().value("session"), QVariant())
        << "the host must know whose share ends";
    host.callApp(kChannel, "hangUp", hangUpFor(kCall));
    // Was 1 before, so the hang-up still reaches b. Stopping a must remove the entry only if it is
    // a's own.
    EXPECT_EQ(later, 2);

    // Releasing the media unregisters; a session that is gone answers nothing either.
    EXPECT_TRUE(settle(b->releaseMedia()).succeeded());
    host.callApp(kChannel, "hangUp", hangUpFor(kCall));
    EXPECT_EQ(later, 2);
    // Releasing the media ends the hang-up registration without marking the session as stopped.
    EXPECT_FALSE(b->stopped());
    // c was started and never stopped, so its destructor must unregister it. Otherwise the next
    // message would reach a destroyed session.
    c.reset();
    host.callApp(kChannel, "hangUp", hangUpFor("0f1e2d3c-4b5a-4968-a7b6-c5d4e3f2a1b0"));
    EXPECT_EQ(other, 1);
}

// The call id alone cannot tell the host which of two sessions is ending, so each start must carry
// a different session value.
TEST_F(CallDeviceSessionTest, TwoSessionsOfOneCallNameDifferentShares)
{
    int ignored = 0;
    const auto a = session(kCall, &ignored);
    const auto b = session(kCall, &ignored);
    ASSERT_TRUE(settle(a->start()).succeeded());
    ASSERT_TRUE(settle(b->start()).succeeded());
    ASSERT_EQ(host.requests.size(), 2u);
    EXPECT_NE(host.requests[0].argument.toMap().value("session"),
        host.requests[1].argument.toMap().value("session"));
}

// With a null messenger the hints have nobody to ask and still succeed, so callers need no special
// case for a platform without a host.
TEST(CallDeviceSessionHints, CompleteAtOnceWithoutAHost)
{
    CallDeviceSession s(nullptr, kCall, true, {});
    EXPECT_TRUE(s.earpiece());
    EXPECT_TRUE(settle(s.videoHint(true)).succeeded());
    EXPECT_TRUE(settle(s.earpieceHint(true)).succeeded());
    EXPECT_TRUE(settle(CallDeviceSession::requestBluetoothPermission()).succeeded());
    const auto answer = settle(CallDeviceSession::takeIncomingAnswer());
    ASSERT_TRUE(answer.succeeded());
    // The outer value is present because the task succeeded. The inner one is empty because no
    // answer was waiting.
    EXPECT_EQ(*answer.value, std::nullopt);
}

} // namespace
} // namespace calls::test
