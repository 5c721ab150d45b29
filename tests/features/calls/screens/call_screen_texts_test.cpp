// The call screen's texts that follow the session: the running time, the status line by phase
// and the round initial.
#include "call_screen_fakes.h"
#include "features/calls/screens/call_screen_texts.h"

#include <gtest/gtest.h>

namespace calls::test {
namespace {

// Runs tables of inputs and expected strings through callRunningTime, callStatusText,
// callStatusDetails and callInitial, without building a screen. The session cases start from
// sessionIn for a phase and then overwrite the fields under test. The current time is passed in as
// an argument, so results do not depend on when the test runs. SCOPED_TRACE names the failing row,
// because a failed EXPECT lets the loop go on.
TEST(CallScreenTexts, RunningTimeCarriesHoursOnlyFromTheFirstHour)
{
    // 3723 is 1 * 3600 + 2 * 60 + 3, so it reads 1:02:03: minutes and seconds keep two digits,
    // hours are not padded.
    const std::pair<int, const char *> cases[] = {
        {0, "00:00"}, {247, "04:07"}, {3599, "59:59"}, {3600, "1:00:00"}, {3723, "1:02:03"},
        {25 * 3600 + 61, "25:01:01"}, // not wrapped at a day
        {-5, "00:00"}, // a clock that stepped back
    };
    for (const auto &[seconds, text] : cases) {
        SCOPED_TRACE(seconds);
        EXPECT_EQ(callRunningTime(std::chrono::seconds(seconds)), QString::fromUtf8(text));
    }
}

TEST(CallScreenTexts, StatusLineFollowsThePhase)
{
    const QDateTime since = QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC);
    struct Case
    {
        const char *name;
        CallPhase phase;
        bool outgoing;
        std::optional<std::string> endReason;
        std::optional<std::string> message;
        const char *text;
    };
    // Direction matters while preparing: the same phase reads differently for each side. An
    // unknown end reason gets the general text and is never echoed, and a message wins over the
    // reason.
    const Case cases[] = {
        {"placing", CallPhase::preparing, true, {}, {}, "Соединение…"},
        {"preparing an incoming", CallPhase::preparing, false, {}, {}, "Входящий звонок"},
        {"ringing", CallPhase::ringing, true, {}, {}, "Звоним…"},
        {"incoming", CallPhase::incoming, false, {}, {}, "Входящий звонок"},
        {"connecting", CallPhase::connecting, true, {}, {}, "Устанавливаем защищённое соединение…"},
        {"active", CallPhase::active, true, {}, {}, "01:05"},
        {"ended by reason", CallPhase::ended, true, "busy", {}, "Собеседник занят"},
        {"ended, unknown reason", CallPhase::ended, true, "<b>odd</b>", {}, "Звонок завершён"},
        {"ended with a message", CallPhase::ended, true, "failed", "Нет доступа к микрофону.",
            "Нет доступа к микрофону."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto s = sessionIn(c.phase);
        s.outgoing = c.outgoing;
        s.endReason = c.endReason;
        s.message = c.message;
        s.activeSince = since;
        // Every row has activeSince 65 seconds back, yet only the active one may show 01:05.
        EXPECT_EQ(callStatusText(s, since.addSecs(65)), QString::fromUtf8(c.text));
    }
}

TEST(CallScreenTexts, DetailLinesShowPeerMuteOnlyWhileActiveAndTheMessageUntilTheEnd)
{
    auto s = sessionIn(CallPhase::active);
    s.peerMuted = true;
    s.message = "Камера недоступна.";
    EXPECT_EQ(callStatusDetails(s),
        QStringList({"У собеседника выключен микрофон", "Камера недоступна."}));
    // peerMuted stays true, so the phase alone removes its line.
    s.phase = CallPhase::connecting;
    EXPECT_EQ(callStatusDetails(s), QStringList({"Камера недоступна."}));
    // Ended: the message is the first line already.
    s.phase = CallPhase::ended;
    EXPECT_TRUE(callStatusDetails(s).isEmpty());
}

TEST(CallScreenTexts, InitialIsTheFirstCharacterUpperCased)
{
    const std::pair<const char *, const char *> cases[] = {
        {"", "?"}, {"   ", "?"}, {"боб", "Б"},
        {"\xF0\x9F\x98\x80 smile", "\xF0\x9F\x98\x80"}, // one character of two UTF-16 units
    };
    for (const auto &[name, initial] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(callInitial(QString::fromUtf8(name)), QString::fromUtf8(initial));
    }
}

} // namespace
} // namespace calls::test
