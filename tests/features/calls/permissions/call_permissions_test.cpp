#include "../device/host_end.h"
#include "features/calls/permissions/call_permissions_dialog_model.h"
#include "features/calls/permissions/call_permissions_notice_model.h"
#include "features/calls/permissions/call_permissions_prompt_model.h"
#include "permissions_fakes.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

namespace calls::test {
namespace {

using P = CallPermission;

TEST(CallPermissions, DerivesWhatTheScreensShow)
{
    const struct
    {
        const char *why;
        CallPermissions answer;
        std::vector<P> missing;
        bool needsAttention, remindersDismissed, hasDenied;
    } cases[] = {
        {"this platform: cannot check", {}, {}, false, false, false},
        {"unsupported hides even a denied state",
            [] {
                auto a = needing({{P::notifications, false}});
                a.supported = false;
                return a;
            }(),
            {P::notifications}, false, false, true},
        {"all granted", needing({{P::notifications, true}, {P::fullScreen, true}}), {}, false,
            false, false},
        {"one denied, one unchecked, in check order",
            needing(
                {{P::notifications, true}, {P::callChannel, std::nullopt}, {P::lockScreen, false}}),
            {P::callChannel, P::lockScreen}, true, false, true},
        {"only unchecked", needing({{P::fullScreen, std::nullopt}}), {P::fullScreen}, true, false,
            false},
        {"every missing one dismissed",
            [] {
                auto a = needing({{P::notifications, true}, {P::lockScreen, false}});
                a.dismissed = {P::lockScreen};
                return a;
            }(),
            {P::lockScreen}, true, true, true},
        {"another one went missing since",
            [] {
                auto a = needing({{P::notifications, false}, {P::lockScreen, false}});
                a.dismissed = {P::lockScreen};
                return a;
            }(),
            {P::notifications, P::lockScreen}, true, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(c.answer.missing(), c.missing);
        EXPECT_EQ(c.answer.needsAttention(), c.needsAttention);
        EXPECT_EQ(c.answer.remindersDismissed(), c.remindersDismissed);
        EXPECT_EQ(c.answer.hasDenied(), c.hasDenied);
    }
}

class CallPermissionsGatewayTest : public ::testing::Test
{
protected:
    HostEnd host {{QStringLiteral("zemaro/call_permissions")}};
    CallPermissionsGateway gateway {host.app()};
};

TEST_F(CallPermissionsGatewayTest, ThisPlatformCannotCheckAndAsksNobody)
{
    const auto answer = settle(gateway.check());
    ASSERT_TRUE(answer.succeeded());
    EXPECT_EQ(*answer.value, CallPermissions {});
    EXPECT_TRUE(host.requests.empty());
}

TEST_F(CallPermissionsGatewayTest, SendsItsRequestsAndTakesOnlyAConfirmationAsYes)
{
    const struct
    {
        const char *why;
        core::ChannelReply reply;
        bool yes;
    } replies[] = {
        {"confirmed", core::ChannelReply::success(true), true},
        {"declined", core::ChannelReply::success(false), false},
        {"no value", core::ChannelReply::success(), false},
        {"a text", core::ChannelReply::success(QStringLiteral("true")), false},
        {"host error", core::ChannelReply::error("call_permissions", "no"), false},
        {"not implemented", core::ChannelReply::notImplemented(), false},
        {"no handler, as on this platform", core::ChannelReply::noHandler(), false},
    };
    for (const auto &r : replies) {
        SCOPED_TRACE(r.why);
        host.answer = r.reply;
        host.requests.clear();
        EXPECT_EQ(settle(gateway.openSettings(P::callChannel)).value, r.yes);
        EXPECT_EQ(settle(gateway.dismissReminders({P::lockScreen, P::notifications})).value, r.yes);
        EXPECT_TRUE(settle(gateway.markPromptShown()).succeeded());
        ASSERT_EQ(host.methods(),
            (std::vector<QString> {"openSettings", "dismissReminders", "markPromptShown"}));
        EXPECT_EQ(host.requests[1].argument.toMap().value("permissions").toStringList(),
            (QStringList {"notifications", "lockScreen"}));
        EXPECT_FALSE(host.requests[2].argument.isValid());
    }
}

TEST_F(CallPermissionsGatewayTest, OpensOneSettingsPageForTheTwoOtherPermissions)
{
    const std::pair<P, const char *> pages[] = {
        {P::notifications, "notifications"},
        {P::callChannel, "callChannel"},
        {P::fullScreen, "fullScreen"},
        {P::lockScreen, "otherPermissions"},
        {P::backgroundWindows, "otherPermissions"},
    };
    for (const auto &[permission, page] : pages) {
        SCOPED_TRACE(page);
        host.requests.clear();
        settle(gateway.openSettings(permission));
        ASSERT_EQ(host.requests.size(), 1u);
        EXPECT_EQ(host.requests[0].argument.toMap().value("permission").toString(), page);
    }
}

TEST(CallPermissionsState, ChecksAgainWhenAskedAndDropsAnOverTakenAnswer)
{
    PermissionsFixture f;
    f.host->answer = needing({{P::notifications, false}});
    const auto state = f.container.read(callPermissionsProvider);
    f.settleCheck();
    EXPECT_EQ(f.host->checks, 1);
    ASSERT_TRUE(state->answer());
    EXPECT_TRUE(state->answer()->needsAttention());

    // Back from the system settings: the permission is granted now.
    f.host->answer = needing({{P::notifications, true}});
    state->recheck();
    EXPECT_FALSE(state->answer()) << "the old answer is dropped at once";
    state->recheck();
    f.settleCheck();
    EXPECT_GE(f.host->checks, 3);
    EXPECT_FALSE(state->answer()->needsAttention());
}

TEST(CallPermissionsNoticeModel, ShowsOnTheHomeUntilDismissedAndInTheSettingsWhileMissing)
{
    PermissionsFixture f;
    f.host->answer = needing({{P::notifications, std::nullopt}, {P::lockScreen, false}});
    CallPermissionsNoticeModel home(f.container, false);
    CallPermissionsNoticeModel settings(f.container, true);
    EXPECT_FALSE(home.shown()) << "nothing while the check runs";
    f.settleCheck();
    EXPECT_TRUE(home.shown());
    EXPECT_TRUE(settings.shown());
    EXPECT_EQ(home.subtitle(), "Без разрешений входящие звонки могут не приходить");

    {
        CallPermissionsDialogModel dialog(f.container);
        f.settleCheck();
        QSignalSpy closing(&dialog, &CallPermissionsDialogModel::closeRequested);
        dialog.dismiss();
        ASSERT_TRUE(spinUntil([&] { return closing.count() == 1; }));
        ASSERT_EQ(f.host->dismissed.size(), 1u);
        EXPECT_EQ(f.host->dismissed[0], (std::set<P> {P::notifications, P::lockScreen}));
        f.settleCheck();
    }
    EXPECT_FALSE(home.shown());
    EXPECT_TRUE(settings.shown());

    // Another permission goes missing later: the home reminds again.
    f.host->answer.states
        = {{P::notifications, std::nullopt}, {P::fullScreen, std::nullopt}, {P::lockScreen, false}};
    f.host->answer.dismissed = {P::notifications, P::lockScreen};
    f.container.read(callPermissionsProvider)->recheck();
    f.settleCheck();
    EXPECT_TRUE(home.shown());
    f.host->answer.states = {{P::fullScreen, std::nullopt}};
    f.host->answer.dismissed = {};
    f.container.read(callPermissionsProvider)->recheck();
    f.settleCheck();
    EXPECT_EQ(home.subtitle(), "Не удалось проверить все разрешения. Проверьте их вручную");

    f.host->answer = {};
    f.container.read(callPermissionsProvider)->recheck();
    f.settleCheck();
    EXPECT_FALSE(home.shown());
    EXPECT_FALSE(settings.shown()) << "this platform's answer hides both";
}

TEST(CallPermissionsDialogModel, OneRequestAtATimeAndItsFailuresShown)
{
    PermissionsFixture f;
    f.host->answer = needing(
        {{P::notifications, true}, {P::callChannel, false}, {P::backgroundWindows, std::nullopt}});
    CallPermissionsDialogModel dialog(f.container);
    EXPECT_TRUE(dialog.loading());
    f.settleCheck();
    EXPECT_FALSE(dialog.loading());
    const auto entries = dialog.entries();
    ASSERT_EQ(entries.size(), 2);
    EXPECT_EQ(entries[0].toMap().value("title").toString(), "Уведомления входящих звонков");
    EXPECT_EQ(entries[0].toMap().value("button").toString(), "Разрешить");
    EXPECT_EQ(entries[1].toMap().value("button").toString(), "Проверить");
    EXPECT_TRUE(
        entries[1].toMap().value("instruction").toString().startsWith("Не удалось проверить. "));
    EXPECT_TRUE(dialog.offerDismissal());
    EXPECT_EQ(dialog.closeText(), "Позже");

    f.host->opens = false;
    dialog.openSettings(static_cast<int>(P::callChannel));
    EXPECT_TRUE(dialog.busy());
    dialog.openSettings(static_cast<int>(P::backgroundWindows));
    dialog.dismiss();
    ASSERT_TRUE(spinUntil([&] { return !dialog.busy(); }));
    EXPECT_EQ(f.host->opened, std::vector<P> {P::callChannel});
    EXPECT_TRUE(f.host->dismissed.empty());
    EXPECT_TRUE(dialog.errorText().startsWith("Не удалось открыть настройки."));
    dialog.openSettings(99);
    EXPECT_FALSE(dialog.busy()) << "no such permission";

    f.host->saves = false;
    QSignalSpy closing(&dialog, &CallPermissionsDialogModel::closeRequested);
    dialog.dismiss();
    EXPECT_TRUE(dialog.errorText().isEmpty()) << "a new request clears the old error";
    ASSERT_TRUE(spinUntil([&] { return !dialog.busy(); }));
    EXPECT_EQ(dialog.errorText(), "Не удалось сохранить выбор. Попробуйте ещё раз.");
    EXPECT_EQ(closing.count(), 0);

    f.host->saves = true;
    const int checksBefore = f.host->checks;
    dialog.dismiss();
    ASSERT_TRUE(spinUntil([&] { return closing.count() == 1; }));
    f.settleCheck();
    EXPECT_GT(f.host->checks, checksBefore) << "checked again after the dismissal";
    EXPECT_FALSE(dialog.offerDismissal());
    EXPECT_EQ(dialog.closeText(), "Закрыть");

    // Everything granted meanwhile: the open dialog says so.
    f.host->answer = needing({{P::notifications, true}});
    f.container.read(callPermissionsProvider)->recheck();
    f.settleCheck();
    EXPECT_TRUE(dialog.allGranted());
    EXPECT_TRUE(dialog.entries().isEmpty());
    EXPECT_EQ(dialog.closeText(), "Готово");
}

TEST(CallPermissionsPromptModel, OpensOnceAndOnlyWhenNothingStandsInTheWay)
{
    PermissionsFixture f;
    f.host->answer = needing({{P::notifications, false}});
    CallPermissionsPromptModel prompt(f.container);
    EXPECT_FALSE(prompt.attempt(true, true, true)) << "no answer yet";
    f.settleCheck();
    const struct
    {
        const char *why;
        bool enabled, topmost, foreground;
    } blocked[] = {
        {"not the open account's home", false, true, true},
        {"covered by a page or dialog", true, false, true},
        {"in the background", true, true, false},
    };
    for (const auto &c : blocked) {
        SCOPED_TRACE(c.why);
        EXPECT_FALSE(prompt.attempt(c.enabled, c.topmost, c.foreground));
        EXPECT_FALSE(prompt.handled());
    }
    EXPECT_TRUE(prompt.attempt(true, true, true));
    EXPECT_TRUE(prompt.handled());
    EXPECT_FALSE(prompt.attempt(true, true, true)) << "at most once";
    ASSERT_TRUE(spinUntil([&] { return f.host->promptsMarked == 1; }));

    const struct
    {
        const char *why;
        CallPermissions answer;
        bool handled;
    } quiet[] = {
        {"this platform's answer: may still need it later", {}, false},
        {"shown before", needing({{P::notifications, false}}, true), true},
        {"reminders dismissed",
            [] {
                auto a = needing({{P::notifications, false}});
                a.dismissed = {P::notifications};
                return a;
            }(),
            true},
    };
    for (const auto &c : quiet) {
        SCOPED_TRACE(c.why);
        PermissionsFixture g;
        g.host->answer = c.answer;
        CallPermissionsPromptModel other(g.container);
        g.settleCheck();
        EXPECT_FALSE(other.attempt(true, true, true));
        EXPECT_EQ(other.handled(), c.handled);
        EXPECT_EQ(g.host->promptsMarked, 0);
    }
}

} // namespace
} // namespace calls::test
