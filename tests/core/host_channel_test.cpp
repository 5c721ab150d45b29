/*
 * Exercises the message channel between the application and its host, with a double playing the
 * host. A handler installed under the channel's name receives the method, the argument and a reply
 * callback; invoke gives a task, and settle waits for its outcome, a value or a ChannelException.
 * One test goes the other way, from host to application, and one runs without a host. The last
 * calls the value copier directly. Replies may come after the handler has returned, so the tests
 * wait on conditions instead of assuming an immediate answer.
 */
#include "core/channels/channel_value.h"
#include "core/channels/host_channel.h"
#include "core/state/container.h"
#include "host_double.h"
#include "settle.h"

#include <QByteArray>
#include <QDateTime>
#include <QVariantList>
#include <QVariantMap>
#include <gtest/gtest.h>

using core::ChannelException;
using core::ChannelReply;
using core::HostChannel;
using testing_support::HostDouble;
using testing_support::settle;

namespace {

// The reply is captured by value because the handler runs after this function has returned. It
// answers every call at once with the same reply, whatever the method.
void answerWith(HostDouble &host, const QString &channel, ChannelReply reply)
{
    host.handle(
        channel, [reply](const QString &, const QVariant &, core::ChannelReplyCallback done) {
            done(reply);
        });
}

} // namespace

TEST(HostChannel, HandsEachReplyKindToTheCaller)
{
    HostDouble host;
    HostChannel channel(host.appEnd(), QStringLiteral("zemaro/test"));
    const struct
    {
        const char *why;
        std::optional<ChannelReply> reply; // none: no handler installed
        ChannelReply::Kind kind;
    } cases[] = {
        {"value", ChannelReply::success(QStringLiteral("enabled")), ChannelReply::Kind::Success},
        {"error", ChannelReply::error("autostart", "Cannot change Login Items"),
            ChannelReply::Kind::Error},
        {"unknown method", ChannelReply::notImplemented(), ChannelReply::Kind::NotImplemented},
        {"no handler", std::nullopt, ChannelReply::Kind::NoHandler},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // All cases share one channel name, so the case without a reply must install an empty
        // handler to displace the one left by the case before.
        if (c.reply)
            answerWith(host, channel.name(), *c.reply);
        else
            host.handle(channel.name(), {});
        const auto outcome = settle(channel.invoke(QStringLiteral("setEnabled"), true));
        if (c.kind == ChannelReply::Kind::Success) {
            ASSERT_TRUE(outcome.succeeded());
            EXPECT_EQ(outcome.value->toString(), QStringLiteral("enabled"));
            continue;
        }
        const auto failure = outcome.failure<ChannelException>();
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->kind(), c.kind);
        if (c.kind == ChannelReply::Kind::Error) {
            EXPECT_EQ(failure->code(), QStringLiteral("autostart"));
            EXPECT_EQ(failure->message(), QStringLiteral("Cannot change Login Items"));
        } else {
            // unserved() covers both an unknown method and a missing handler; callers that need to
            // tell them apart use kind().
            EXPECT_TRUE(failure->unserved());
        }
    }
}

TEST(HostChannel, CarriesMethodAndArgumentAsCopies)
{
    HostDouble host;
    HostChannel channel(host.appEnd(), QStringLiteral("zemaro/system_notifications"));
    QString seenMethod;
    QVariant seenArgument;
    host.handle(channel.name(),
        [&](const QString &method, const QVariant &argument, core::ChannelReplyCallback done) {
            seenMethod = method;
            seenArgument = argument;
            done(ChannelReply::success(QVariantList {QVariantMap {{"id", "a"}, {"time", 1.5}}}));
        });
    // The byte array holds a zero byte and a byte that is not valid UTF-8, so it would not survive
    // being handled as text. The size is given because the literal contains that zero.
    QVariantMap argument {{"group", "chat"}, {"n", 7}, {"bytes", QByteArray("\0\xff", 2)}};
    const auto outcome = settle(channel.invoke(QStringLiteral("capture"), argument));
    ASSERT_TRUE(outcome.succeeded());
    EXPECT_EQ(seenMethod, QStringLiteral("capture"));
    const auto seen = seenArgument.toMap();
    EXPECT_EQ(seen.value("group").toString(), QStringLiteral("chat"));
    EXPECT_EQ(seen.value("n").typeId(), QMetaType::LongLong); // integers travel as 64-bit
    EXPECT_EQ(seen.value("bytes").toByteArray(), QByteArray("\0\xff", 2));
    // QString shares its buffer between copies, so equal text proves nothing about copying.
    // Different data addresses show that the receiver got a buffer of its own.
    EXPECT_NE(
        seen.value("group").toString().constData(), argument.value("group").toString().constData());
    const auto items = outcome.value->toList();
    ASSERT_EQ(items.size(), 1);
    EXPECT_EQ(items.front().toMap().value("time").toDouble(), 1.5);
}

TEST(HostChannel, RefusesValuesAChannelCannotCarry)
{
    HostDouble host;
    HostChannel channel(host.appEnd(), QStringLiteral("zemaro/test"));
    bool called = false;
    host.handle(
        channel.name(), [&](const QString &, const QVariant &, core::ChannelReplyCallback done) {
            called = true;
            done(ChannelReply::success(QDateTime::currentDateTimeUtc())); // not a channel value
        });
    // The date sits inside a list inside a map, so the check must go down through both containers
    // to find it.
    const auto nested = QVariantMap {{"list", QVariantList {QVariant::fromValue(QDateTime())}}};
    auto refused = settle(channel.invoke(QStringLiteral("m"), nested));
    ASSERT_TRUE(refused.failedWith<ChannelException>());
    EXPECT_EQ(refused.failure<ChannelException>()->code(), QStringLiteral("channel_value"));
    // The refusal comes before the message leaves, so the host's handler has not run.
    EXPECT_FALSE(called);

    // Here the argument is fine and the handler does run; it is the answer that cannot be carried.
    // The caller gets an exception in this direction too.
    auto badAnswer = settle(channel.invoke(QStringLiteral("m"), QVariant()));
    ASSERT_TRUE(badAnswer.failedWith<ChannelException>());
    EXPECT_TRUE(called);
}

TEST(HostChannel, KeepsTheFirstOfTwoAnswersAndAnswersLater)
{
    HostDouble host;
    HostChannel channel(host.appEnd(), QStringLiteral("zemaro/test"));
    core::ChannelReplyCallback kept;
    host.handle(
        channel.name(), [&](const QString &, const QVariant &, core::ChannelReplyCallback done) {
            kept = done; // answered after the handler returned
        });
    // The task is moved into settle only after both answers are given, so nothing has consumed the
    // first when the second arrives.
    auto task = channel.invoke(QStringLiteral("m"));
    // The call may reach the handler later than invoke returns; calling kept before it is set
    // would throw std::bad_function_call.
    ASSERT_TRUE(testing_support::spinUntil([&] { return bool(kept); }));
    kept(ChannelReply::success(1));
    kept(ChannelReply::success(2));
    const auto outcome = settle(std::move(task));
    ASSERT_TRUE(outcome.succeeded());
    EXPECT_EQ(outcome.value->toLongLong(), 1);
}

TEST(HostChannel, ACallTheHostNeverAnswersEndsWhenItIsDroppedOrTheHostGoes)
{
    const struct
    {
        const char *why;
        bool hostGoes;
    } cases[] = {{"the handler drops the call", false}, {"the host goes with the call open", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // Held by pointer so that the host can be destroyed in the middle of a call.
        auto host = std::make_unique<HostDouble>();
        HostChannel channel(host->appEnd(), QStringLiteral("zemaro/test"));
        core::ChannelReplyCallback kept;
        bool asked = false;
        // keep is copied into the handler while kept and asked are references. When keep is false,
        // the callback is destroyed unanswered as the handler returns, and that alone must end the
        // call.
        host->handle(channel.name(),
            [&, keep = c.hostGoes](
                const QString &, const QVariant &, core::ChannelReplyCallback done) {
                asked = true;
                if (keep)
                    kept = std::move(done);
            });
        auto task = channel.invoke(QStringLiteral("m"));
        ASSERT_TRUE(testing_support::spinUntil([&] { return asked; }));
        if (c.hostGoes) {
            // The host goes first, while the test still holds the reply callback, and only then is
            // the callback let go.
            host.reset();
            kept = nullptr;
        }
        // The short limit turns a call that never ends into a failed assertion instead of a stuck
        // test.
        const auto outcome = settle(std::move(task), std::chrono::seconds(2));
        ASSERT_FALSE(outcome.timedOut) << "the caller waits for good";
        ASSERT_TRUE(outcome.failedWith<ChannelException>());
        EXPECT_EQ(outcome.failure<ChannelException>()->code(), QStringLiteral("channel_closed"));
    }
}

TEST(HostChannel, DeliversHostCallsToAppHandlers)
{
    HostDouble host;
    HostChannel session(host.appEnd(), QStringLiteral("zemaro/session"));
    QStringList seen;
    session.setHandler(
        [&](const QString &method, const QVariant &, core::ChannelReplyCallback done) {
            seen << method;
            done(ChannelReply::success());
        });
    // The same message is sent twice, and both must arrive: equal calls are not merged.
    host.send(session.name(), QStringLiteral("lock"), {});
    host.send(session.name(), QStringLiteral("lock"), {});
    EXPECT_TRUE(testing_support::spinUntil([&] { return seen.size() == 2; }));
}

TEST(HostChannel, UnservedWhenAppRunsWithoutAHost)
{
    // Nothing overrides the messenger in this container. A channel can still be made from what the
    // provider gives, and its calls fail as they do when the host has no handler.
    core::state::Container container;
    HostChannel channel(container.read(core::hostMessengerProvider), QStringLiteral("zemaro/x"));
    const auto outcome = settle(channel.invoke(QStringLiteral("m")));
    ASSERT_TRUE(outcome.failedWith<ChannelException>());
    EXPECT_EQ(outcome.failure<ChannelException>()->kind(), ChannelReply::Kind::NoHandler);
}

TEST(ChannelValue, CopiesNestedValuesAndStopsAtDepth)
{
    QVariant deep = QVariantList {};
    // Forty wrappers around an empty list make 41 nested lists, which is past the depth the copier
    // accepts; it returns nothing instead of a shortened copy.
    for (int i = 0; i < 40; ++i)
        deep = QVariantList {deep};
    EXPECT_FALSE(core::copyChannelValue(deep));
    // 1 << 63 is one more than the largest signed 64-bit integer, the type integers travel as, so
    // it is refused and does not wrap to a negative number.
    EXPECT_FALSE(core::copyChannelValue(QVariant::fromValue(quint64(1) << 63)));
    const auto copy = core::copyChannelValue(QVariantMap {{"a", QVariantList {true, 2.5, "t"}}});
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->toMap().value("a").toList().at(2).toString(), QStringLiteral("t"));
}
