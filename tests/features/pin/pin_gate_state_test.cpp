// The PIN gate's start-up decision and what its lock screen shows, each as one table.
#include "features/pin/presentation/pin_gate_state.h"

#include <QDateTime>
#include <QLocale>
#include <gtest/gtest.h>

namespace pin::test {

namespace {

// Checks two pure decisions of the gate without a server or a window. The first takes the protocol
// status, an optional legacy status and the dismissed marker, and gives the start step together
// with the status to show. The second takes the current view and a time, and gives the controls,
// texts, PIN length and lock-out wait. Each table row is one complete input with its expected
// result, and time is always passed in as a fixed value, so the results do not depend on when the
// tests run.
const core::UtcTime kNow = core::UtcTime::fromMilliseconds(1'800'000'000'000);
// One minute after kNow, so a lock-out until then still holds; kEarlier is one minute before it,
// so that lock-out is over.
const core::UtcTime kLater = core::UtcTime::fromMilliseconds(1'800'000'060'000);
const core::UtcTime kEarlier = core::UtcTime::fromMilliseconds(1'799'999'940'000);

// Revision 7 stands for any device that has had a configuration. It must not be 0: with both flags
// false, revision 7 opens unprotected while revision 0 offers a first PIN.
PinProtocolStatus server(bool configured, bool migrationRequired,
    std::optional<core::UtcTime> lockedUntil = std::nullopt)
{
    return {7, configured, migrationRequired, lockedUntil};
}

// A device that never had a PIN configuration.
PinProtocolStatus freshDevice()
{
    return {0, false, false, std::nullopt};
}

TEST(PinGateStartTest, TheStatusesDecideWhatTheGateAsks)
{
    // Differs from a protocol status in its last flag and carries a lock-out, so a row that
    // wrongly used it would show.
    const PinGateStatus legacyPin {true, kLater, true};
    struct Case
    {
        const char *name;
        PinProtocolStatus protocol;
        // Empty in the rows where the legacy question is not asked, except the stale marker row,
        // which supplies one to prove it is ignored.
        std::optional<PinGateStatus> legacy;
        bool dismissed;
        // True exactly in the rows whose protocol status requires migration; the configured flag
        // plays no part.
        bool legacyAsked;
        PinGateStart start;
        // Empty for the starts that ask nothing, OpenUnprotected and Skip. A protocol PIN takes
        // its lock-out from the protocol status; a legacy PIN passes the legacy status on
        // unchanged.
        std::optional<PinGateStatus> status;
    };
    const Case cases[] = {
        {"protocol PIN", server(true, false, kLater), std::nullopt, false, false,
            PinGateStart::AskProtocolPin, PinGateStatus {true, kLater, false}},
        // A dismissed offer or a legacy answer cannot turn a protocol device into another one.
        {"protocol PIN, stale marker", server(true, false), legacyPin, true, false,
            PinGateStart::AskProtocolPin, PinGateStatus {true, std::nullopt, false}},
        {"unprotected", server(false, false), std::nullopt, false, false,
            PinGateStart::OpenUnprotected, std::nullopt},
        {"unprotected, stale marker", server(false, false), std::nullopt, true, false,
            PinGateStart::OpenUnprotected, std::nullopt},
        // Migration wins over a configured flag the server also sets.
        {"legacy PIN", server(true, true), legacyPin, false, true, PinGateStart::AskLegacyPin,
            legacyPin},
        {"legacy PIN, marker ignored", server(false, true), legacyPin, true, true,
            PinGateStart::AskLegacyPin, legacyPin},
        {"first set-up", server(false, true), PinGateStatus {}, false, true,
            PinGateStart::OfferFirstPin, PinGateStatus {}},
        {"declined before", server(false, true), PinGateStatus {}, true, true, PinGateStart::Skip,
            std::nullopt},
        // Revision 0 has no record to open without PIN: the first PIN is offered instead.
        {"new device", freshDevice(), std::nullopt, false, false, PinGateStart::OfferFirstPin,
            PinGateStatus {}},
        {"new device, declined before", freshDevice(), std::nullopt, true, false,
            PinGateStart::Skip, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pinGateNeedsLegacyStatus(c.protocol), c.legacyAsked);
        const PinGateStartInputs inputs {c.protocol, c.legacy, c.dismissed};
        const PinGateStart start = choosePinGateStart(inputs);
        EXPECT_EQ(start, c.start);
        // Uses the step just chosen with the same inputs, so the step and the status shown are
        // checked as a pair.
        EXPECT_EQ(pinGateStatusFor(start, inputs), c.status);
    }
}

// The rows also fix which state wins when several hold: locking comes before unlocked and the
// migration form, and the migration form comes before loading.
TEST(PinGateScreenTest, TheViewStateDecidesTitleControlsAndPadLength)
{
    const PinGateStatus configured {true, std::nullopt, false};
    const PinGateStatus lockedOut {true, kLater, false};
    const PinGateStatus lockOutOver {true, kEarlier, false};
    const PinGateStatus first {};
    struct Case
    {
        const char *name;
        PinGateView view;
        PinGateControls controls;
        QString title;
        bool hint;
        // Needs a lock-out that ends after the time passed in: kLater sets it, kEarlier does not.
        bool lockedOutNote;
        // Six digits once the server has answered without requiring migration, otherwise four. A
        // failed load therefore gives 6 with server(true, false) and 4 with no answer.
        int length;
        // Shown with the pad and the first PIN, and with the migration form only once its loading
        // has ended.
        bool padlock;
    };
    using C = PinGateControls;
    const QString enter = "Введите PIN";
    const Case cases[] = {
        {"first show", {}, C::Opening, "Открываем переписку…", false, false, 4, false},
        {"locking wins over all", {true, true, false, true, configured, server(true, false)},
            C::Locking, "", false, false, 6, false},
        {"unlocked", {true, false, false, false, configured, server(true, false)}, C::Unlocked, "",
            false, false, 6, false},
        {"load failed", {false, false, false, false, std::nullopt, server(true, false)}, C::Retry,
            "Не удалось открыть переписку", false, false, 6, false},
        {"load failed before the server answered",
            {false, false, false, false, std::nullopt, std::nullopt}, C::Retry,
            "Не удалось открыть переписку", false, false, 4, false},
        {"six-digit PIN", {false, false, false, false, configured, server(true, false)}, C::Pad,
            enter, false, false, 6, true},
        {"locked out", {false, false, false, false, lockedOut, server(true, false)}, C::Pad, enter,
            false, true, 6, true},
        {"lock-out over", {false, false, false, false, lockOutOver, server(true, false)}, C::Pad,
            enter, false, false, 6, true},
        {"legacy PIN", {false, false, false, false, configured, server(false, true)}, C::Pad, enter,
            false, false, 4, true},
        {"first PIN", {false, false, false, false, first, server(false, true)}, C::FirstPin,
            "Установите основной PIN", true, false, 4, true},
        // A reload after a refused PIN keeps the status it had until the new one arrives.
        {"reloading", {false, false, true, false, configured, server(true, false)}, C::Opening,
            "Открываем переписку…", false, false, 6, false},
        {"migration form", {false, false, true, true, configured, server(false, true)},
            C::MigrationForm, "Обновите PIN", false, false, 4, false},
        {"migration form, loaded", {false, false, false, true, configured, server(false, true)},
            C::MigrationForm, "Обновите PIN", false, false, 4, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The same view with a later time could drop the lock-out, so every row is judged at kNow.
        const PinGateScreen screen = pinGateScreen(c.view, kNow);
        EXPECT_EQ(screen.controls, c.controls);
        EXPECT_EQ(screen.title, c.title);
        EXPECT_EQ(!screen.hint.isEmpty(), c.hint);
        EXPECT_EQ(screen.lockedOutNote, c.lockedOutNote);
        EXPECT_EQ(screen.pinLength, c.length);
        EXPECT_EQ(screen.padlockIcon, c.padlock);
    }
}

} // namespace

// The lock-out names the local time entry opens again, with the date when that is not today, and
// how long the screen waits before it looks again.
TEST(PinGateScreenTest, ALockOutNamesWhenEntryOpensAgain)
{
    // Puts the same end time in the gate status and the protocol status, so the two cannot
    // disagree.
    const auto pad = [](core::UtcTime until) {
        return PinGateView {false, false, false, false, PinGateStatus {true, until, false},
            PinProtocolStatus {7, true, false, until}};
    };
    const PinGateScreen soon = pinGateScreen(pad(kLater), kNow);
    // The expected text is worked out in the machine's own time zone, as the screen does, so the
    // test holds in any zone. The end is one minute after kNow and on the same day, hence no date.
    const QString time
        = QDateTime::fromMSecsSinceEpoch(1'800'000'060'000).toLocalTime().toString("HH:mm");
    EXPECT_EQ(soon.lockedOutText, "После неверных попыток ввод PIN заблокирован до " + time + ".");
    // kLater minus kNow: 1'800'000'060'000 - 1'800'000'000'000 = 60'000 ms.
    EXPECT_EQ(soon.lockedOutMs, 60'000);

    // Three days ahead is another date in every time zone, which forces the longer form.
    const qint64 threeDays = 1'800'000'000'000 + 3 * 86'400'000LL;
    const PinGateScreen days = pinGateScreen(pad(core::UtcTime::fromMilliseconds(threeDays)), kNow);
    const QDateTime end = QDateTime::fromMSecsSinceEpoch(threeDays).toLocalTime();
    // The month name comes from the Russian locale by name, so the machine's own locale does not
    // matter.
    EXPECT_EQ(days.lockedOutText,
        "После неверных попыток ввод PIN заблокирован до "
            + QLocale(QLocale::Russian).toString(end, "d MMMM, HH:mm") + ".");

    const PinGateScreen over = pinGateScreen(pad(kEarlier), kNow);
    EXPECT_TRUE(over.lockedOutText.isEmpty());
    // A lock-out that ended a minute ago gives a wait of 0, not -60'000.
    EXPECT_EQ(over.lockedOutMs, 0);
}

} // namespace pin::test
