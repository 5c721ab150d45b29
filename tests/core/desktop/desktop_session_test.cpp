#include "core/desktop/desktop_session.h"
#include "host_double.h"
#include "settle.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

TEST(DesktopSession, EachHostLockEmitsOnceAndOtherMethodsNothing)
{
    testing_support::HostDouble host;
    auto &session = core::DesktopSession::instance();
    session.initialize(host.appEnd());
    QSignalSpy locks(&session, &core::DesktopSession::lockRequested);
    std::vector<core::ChannelReply::Kind> replies;
    const auto record = [&](core::ChannelReply reply) { replies.push_back(reply.kind); };
    host.send(QStringLiteral("zemaro/session"), QStringLiteral("lock"), {}, record);
    host.send(QStringLiteral("zemaro/session"), QStringLiteral("unlock"), {}, record);
    host.send(
        QStringLiteral("zemaro/session"), QStringLiteral("lock"), QStringLiteral("extra"), record);
    ASSERT_TRUE(spinUntil([&] { return replies.size() == 3; }));
    EXPECT_EQ(locks.count(), 2);
    for (const auto kind : replies)
        EXPECT_EQ(kind, core::ChannelReply::Kind::Success);
}
