/*
 * Checks that copying a call session changes only what the copy names, and that an end reason
 * yields both the text shown and the reason sent to the server.
 */
#include "features/calls/domain/call_session.h"

#include <gtest/gtest.h>

namespace calls {
namespace {

TEST(CallSession, CopyKeepsWhatIsNotGivenAndClearingWinsOverANewMessage)
{
    CallSession session {.callId = "c", .peerId = "p", .peerName = "Боб", .outgoing = true};
    session.message = "старое";

    const auto changed = session.copyWith({.phase = CallPhase::ringing, .muted = true});
    EXPECT_EQ(changed.phase, CallPhase::ringing);
    EXPECT_TRUE(changed.muted);
    EXPECT_EQ(changed.message, "старое");
    EXPECT_EQ(changed.peerName, "Боб");
    EXPECT_TRUE(changed.outgoing);

    // The new text and the clear flag are given together and the flag wins, while the mute set by
    // the earlier copy carries over.
    const auto cleared = changed.copyWith({.message = "новое", .clearMessage = true});
    EXPECT_FALSE(cleared.message.has_value());
    EXPECT_TRUE(cleared.muted);
}

TEST(CallSession, EndReasonsGiveTheirTextAndWhatTheServerIsTold)
{
    struct Case
    {
        const char *reason;
        const char *text;
        const char *sent;
    };
    // The text and the sent reason differ per row: "noAnswer" goes out as "cancelled". The last
    // row is an unknown reason, which falls back to the general text and "failed".
    const Case cases[] = {
        {"declined", "Собеседник отклонил звонок", "declined"},
        {"noAnswer", "Нет ответа", "cancelled"},
        {"answeredElsewhere", "Принят на другом устройстве", "failed"},
        {"hangup", "Звонок завершён", "hangup"},
        {"something-new", "Звонок завершён", "failed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reason);
        EXPECT_EQ(callEndText(c.reason), c.text);
        EXPECT_EQ(callEndServerReason(c.reason), c.sent);
    }
}

} // namespace
} // namespace calls
