/*
 * Runs the settings controller, the store behind it and the autostart wrapper against an in-memory
 * keychain and a scripted host channel. The fixture puts both doubles into a state container, and
 * the tests read the controller from that container. An update shows the new record at once, calls
 * the host when start at log-in is involved, and then writes the record as JSON. The tests compare
 * three things: the settings shown, the record stored, and the message an update resolves to,
 * where no message means success. A test that needs other starting settings overrides them before
 * it first reads the controller.
 */
#include "core/channels/host_channel.h"
#include "core/state/container.h"
#include "core/storage/key_value_store_provider.h"
#include "core/storage/memory_key_value_store.h"
#include "features/settings/application/settings_providers.h"
#include "host_double.h"
#include "settle.h"

#include <QTimer>
#include <deque>
#include <gtest/gtest.h>

using core::ChannelReply;
using core::MemoryKeyValueStore;
using namespace settings;

namespace {

const char *const kAutostart = "zemaro/autostart";

// The host's start-at-log-in service: answers in turn from a script, each after a delay.
class SettingsControllerTest : public ::testing::Test
{
protected:
    struct Answer
    {
        ChannelReply reply;
        int delayMs = 0;
    };

    // The host handler and the overrides go in before a test reads the controller, so the
    // controller is built on the doubles from the start.
    void SetUp() override
    {
        host.handle(kAutostart,
            [this](
                const QString &method, const QVariant &argument, core::ChannelReplyCallback reply) {
                calls.push_back({method, argument});
                // A call with no scripted answer gets notImplemented, so an unexpected host call
                // still receives a reply instead of leaving the update waiting.
                Answer answer
                    = answers.empty() ? Answer {ChannelReply::notImplemented()} : answers.front();
                if (!answers.empty())
                    answers.pop_front();
                // The reply and the answer are captured by copy because the handler has returned
                // by the time the timer fires. Even a delay of 0 replies from the event loop, not
                // inside the call.
                QTimer::singleShot(answer.delayMs, [reply, answer] { reply(answer.reply); });
            });
        container.overrideWithValue<core::KeyValueStore>(
            core::secureKeyValueStoreProvider, keychain);
        container.overrideWithValue(core::hostMessengerProvider, host.appEnd());
    }

    std::shared_ptr<SettingsController> controller()
    {
        return container.read(settingsControllerProvider);
    }
    // Looks into the keychain directly, past the store. A missing record reads as defaults, so
    // equality with defaults does not prove a write. The parse throws on damaged text, so a bad
    // write fails the test and does not pass for defaults.
    AppSettings stored()
    {
        const auto text = keychain->peek(SettingsStore::kKey);
        return text ? AppSettings::fromJson(nlohmann::json::parse(*text)) : AppSettings {};
    }
    // The tests use only the size, as a count of the writes made so far.
    std::vector<std::string> savedTexts()
    {
        return keychain->keysOf(MemoryKeyValueStore::Operation::Write);
    }

    testing_support::HostDouble host;
    std::deque<Answer> answers;
    std::vector<std::pair<QString, QVariant>> calls;
    std::shared_ptr<MemoryKeyValueStore> keychain = std::make_shared<MemoryKeyValueStore>();
    // Declared last, so it is destroyed first, while the host and the script its handler uses
    // still exist.
    core::state::Container container;
};

} // namespace

TEST_F(SettingsControllerTest, QuickChangesSaveInOrderAndKeepBoth)
{
    auto c = controller();
    int heard = 0;
    QObject::connect(c.get(), &SettingsController::settingsChanged, [&] { ++heard; });
    AppSettings dark = c->settings();
    dark.theme = ThemePreference::Dark;
    auto first = c->update(dark);
    EXPECT_EQ(c->settings().theme, ThemePreference::Dark) << "shown before it is saved";
    // Taken after the first update but before its save ends, so this record already holds the dark
    // theme. That is why the second save must store both changes.
    AppSettings larger = c->settings();
    larger.textScale = 1.3;
    auto second = c->update(larger);
    EXPECT_EQ(*settle(std::move(first)).value, std::nullopt);
    EXPECT_EQ(*settle(std::move(second)).value, std::nullopt);
    // Two writes show that the quick updates were not merged into one save.
    EXPECT_EQ(savedTexts().size(), 2u);
    EXPECT_EQ(stored(), larger);
    EXPECT_EQ(stored().theme, ThemePreference::Dark);
    EXPECT_EQ(heard, 2);
    EXPECT_TRUE(calls.empty()) << "start at log-in untouched";
}

TEST_F(SettingsControllerTest, AskingForApprovalKeepsTheSwitchOnAndSaysSoOnce)
{
    answers.push_back({ChannelReply::success(QStringLiteral("requiresApproval"))});
    auto c = controller();
    AppSettings on = c->settings();
    on.startWithMacos = true;
    EXPECT_EQ(*settle(c->update(on)).value, SettingsController::kApprovalNeeded);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, "setEnabled");
    EXPECT_EQ(calls[0].second, QVariant(true));
    EXPECT_TRUE(c->settings().startWithMacos);
    EXPECT_TRUE(stored().startWithMacos);

    // The switch stays on in this record and the script is empty. Another call to the host would
    // get notImplemented and come back as a failure, not as no message.
    AppSettings more = c->settings();
    more.sendTyping = false;
    EXPECT_EQ(*settle(c->update(more)).value, std::nullopt) << "told once";
}

TEST_F(SettingsControllerTest, AFailedAutostartFlipsBackAndSavesNothingOfTheRecord)
{
    auto c = controller();
    AppSettings before = c->settings();
    before.theme = ThemePreference::Light;
    EXPECT_EQ(*settle(c->update(before)).value, std::nullopt);
    // The baseline counts the first, successful save, so the later check sees only writes made by
    // the failed change.
    const auto writes = savedTexts().size();

    answers.push_back({ChannelReply::error("autostart", "Cannot register Login Item")});
    AppSettings changed = c->settings();
    changed.startWithMacos = true;
    changed.sendReadReceipts = false; // changed in the same record
    EXPECT_EQ(*settle(c->update(changed)).value, SettingsController::kAutostartFailed);
    EXPECT_FALSE(c->settings().startWithMacos) << "the switch flips back";
    EXPECT_EQ(savedTexts().size(), writes) << "the failed change is not followed by the save";
    EXPECT_EQ(stored(), before);

    // A later change tries start at log-in again, as it was never applied.
    answers.push_back({ChannelReply::success(QStringLiteral("enabled"))});
    // Built from what the controller shows now: the switch is back off, but the read receipts
    // change is still there. This is how that change gets saved below.
    AppSettings retry = c->settings();
    retry.startWithMacos = true;
    EXPECT_EQ(*settle(c->update(retry)).value, std::nullopt);
    EXPECT_TRUE(stored().startWithMacos);
    EXPECT_FALSE(stored().sendReadReceipts) << "saved with the change that reached its save";
}

TEST_F(SettingsControllerTest, AnswersThatDoNotFitTheRequestAreFailures)
{
    const struct
    {
        const char *why;
        bool requested;
        ChannelReply reply;
    } cases[] = {
        {"disabled for on", true, ChannelReply::success(QStringLiteral("disabled"))},
        {"enabled for off", false, ChannelReply::success(QStringLiteral("enabled"))},
        {"no value", true, ChannelReply::success()},
        {"a boolean", true, ChannelReply::success(true)},
        {"not implemented", true, ChannelReply::notImplemented()},
        {"no handler", false, ChannelReply::noHandler()},
        {"an error", false, ChannelReply::error("autostart", "Cannot change Login Items")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // Replaces the whole script with one answer, so nothing left over from an earlier case can
        // be used.
        answers = {{c.reply}};
        MacosAutostart autostart(host.appEnd());
        EXPECT_TRUE(
            settle(autostart.setEnabled(c.requested)).failedWith<MacosAutostartException>());
    }
    answers = {{ChannelReply::success(QStringLiteral("disabled"))}};
    EXPECT_EQ(*settle(MacosAutostart(host.appEnd()).setEnabled(false)).value,
        MacosAutostartStatus::Disabled);
    // Restoring the off state succeeds without asking the host at all, so the call list must stay
    // empty.
    calls.clear();
    EXPECT_TRUE(settle(MacosAutostart(host.appEnd()).restoreEnabled(false)).succeeded());
    EXPECT_TRUE(calls.empty());
}

TEST_F(SettingsControllerTest, OffThenOnQuicklyEndsEnabledAndSaved)
{
    AppSettings initial;
    initial.startWithMacos = true;
    container.overrideWithValue(initialSettingsProvider, std::make_shared<AppSettings>(initial));
    // The first answer takes 50 ms and the second none. If the two calls overlapped, the answer
    // for on could overtake the one for off.
    answers.push_back({ChannelReply::success(QStringLiteral("disabled")), 50});
    answers.push_back({ChannelReply::success(QStringLiteral("enabled")), 0});
    auto c = controller();
    AppSettings off = c->settings();
    off.startWithMacos = false;
    auto first = c->update(off);
    // This record equals the initial one again. The host must still be called for it, because the
    // off request before it is being applied.
    AppSettings on = off;
    on.startWithMacos = true;
    auto second = c->update(on);
    EXPECT_EQ(*settle(std::move(first)).value, std::nullopt);
    EXPECT_EQ(*settle(std::move(second)).value, std::nullopt);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].second, QVariant(false));
    EXPECT_EQ(calls[1].second, QVariant(true));
    EXPECT_TRUE(stored().startWithMacos);
    EXPECT_TRUE(c->settings().startWithMacos);
}

TEST_F(SettingsControllerTest, AnOlderFailureDoesNotUndoANewerChange)
{
    answers.push_back({ChannelReply::error("autostart", "Cannot register Login Item"), 50});
    auto c = controller();
    AppSettings on = c->settings();
    on.startWithMacos = true;
    auto first = c->update(on);
    AppSettings newer = on;
    newer.theme = ThemePreference::Light;
    // Queued behind the error, so the first call gets the error and the second gets this, whether
    // or not the first has reached the host yet.
    answers.push_back({ChannelReply::success(QStringLiteral("enabled"))});
    auto second = c->update(newer);
    EXPECT_EQ(*settle(std::move(first)).value, SettingsController::kAutostartFailed);
    EXPECT_TRUE(c->settings().startWithMacos) << "the newer change is on screen";
    EXPECT_EQ(*settle(std::move(second)).value, std::nullopt);
    EXPECT_TRUE(stored().startWithMacos);
    EXPECT_EQ(stored().theme, ThemePreference::Light);
}

TEST_F(SettingsControllerTest, AFailedSaveKeepsTheValueUntilRestart)
{
    keychain->inject(MemoryKeyValueStore::Operation::Write, MemoryKeyValueStore::Fault::Fail);
    auto c = controller();
    AppSettings changed = c->settings();
    changed.autoLockMinutes = 30;
    EXPECT_EQ(*settle(c->update(changed)).value, SettingsController::kSaveFailed);
    EXPECT_EQ(c->settings().autoLockMinutes, 30);
    // Loading through the store stands in for a restart. The write failed, so the keychain holds
    // no record and the defaults come back.
    EXPECT_EQ(*settle(container.read(settingsStoreProvider)->load()).value, AppSettings {})
        << "the next start loads the old value";
}
