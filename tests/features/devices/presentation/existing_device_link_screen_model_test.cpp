/*
 * Runs an ExistingDeviceLinkScreenModel against a FakeLink, whose queue of poll answers plays the
 * server. Tests script the fake first, build the model through started(), and then spin the event
 * loop until the model shows the state they wait for. The port's callbacks point into the fake,
 * and destroying the model still calls some of them, so the fake is declared before the model. For
 * the same reason the model is reset explicitly wherever a test reads what closing did.
 */
#include "core/failure/failure.h"
#include "core/state/async_holder.h"
#include "fake_existing_link.h"
#include "features/devices/domain/device_link_failure.h"
#include "features/devices/presentation/existing_device_link_screen_model.h"
#include "settle.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QSignalSpy>
#include <deque>
#include <gtest/gtest.h>
#include <qcoro/qcorotimer.h>

using devices::DeviceLinkFailure;
using devices::ExistingDeviceLinkScreenModel;
using namespace devices_testing;

namespace {

// Nothing can be answered before spinUntil runs the event loop, because the fake's start sleeps
// first; the short interval is therefore in place before the first poll. ASSERT_TRUE cannot be
// used here, since it returns void from a function that has a result.
std::unique_ptr<ExistingDeviceLinkScreenModel> started(FakeLink &fake)
{
    auto model = std::make_unique<ExistingDeviceLinkScreenModel>(fake.port());
    model->setPollInterval(5);
    EXPECT_TRUE(spinUntil([&] { return !model->loading(); }));
    return model;
}

} // namespace

TEST(ExistingDeviceLinkScreenModel, ShowsTheCodeThenTheJoinedDeviceAndClosesWhenCompleted)
{
    FakeLink fake;
    // The first poll leaves the code on screen, the second brings the new key and moves the view
    // on.
    fake.polls = {[] { return status("waiting"); }, [] { return status("joined", kNewKey); }};
    // Once joined the server keeps saying so until the link completes, however many polls the
    // test lets pass.
    fake.idle = [] { return status("joined", kNewKey); };
    auto model = started(fake);
    QSignalSpy finished(model.get(), &ExistingDeviceLinkScreenModel::finished);
    EXPECT_EQ(model->view(), QStringLiteral("code"));
    EXPECT_FALSE(model->qrRows().isEmpty());

    ASSERT_TRUE(spinUntil([&] { return model->view() == QStringLiteral("joined"); }));
    EXPECT_EQ(model->deviceName(), QStringLiteral("<i>Ноутбук</i>"));
    EXPECT_EQ(model->platform(), QStringLiteral("linux"));
    // The fake hands out six digits, 000042; the model splits them into threes and must keep the
    // leading zeros.
    EXPECT_EQ(model->safetyCode(), QStringLiteral("000 042"));

    model->approve();
    ASSERT_TRUE(spinUntil([&] { return model->approved(); }));
    EXPECT_EQ(fake.approvals, 1);
    model->approve(); // "Подтверждено" does nothing more
    // The fake counts an approval on entering the call, so a repeated one would show here without
    // spinning the loop.
    EXPECT_EQ(fake.approvals, 1);

    // Until this line the polls were answered by idle, so completion comes only when the test asks
    // for it.
    fake.polls = {[] { return status("completed", kNewKey); }};
    ASSERT_TRUE(spinUntil([&] { return finished.size() == 1; }));
    // True tells the screen's owner that the link completed; declining sends false.
    EXPECT_TRUE(finished[0][0].toBool());
    EXPECT_EQ(fake.devicesChanged, 1);
    EXPECT_FALSE(model->polling());
    // After approval the link is left to complete: closing does not withdraw it.
    model.reset();
    EXPECT_TRUE(fake.cancelled.empty());
    EXPECT_EQ(fake.released, 1);
}

// The first poll pins kNewKey and the second contradicts what is pinned. The fake's requireKeys
// throws in all three cases, and the model has to show that text and stop polling.
TEST(ExistingDeviceLinkScreenModel, StopsForGoodWhenTheServerSwapsOrDropsThePinnedKey)
{
    const struct
    {
        const char *why;
        std::function<api::LinkStatus()> poll;
    } cases[] = {
        {"another new key", [] { return status("joined", std::string(43, 'X') + "="); }},
        {"the new key withdrawn", [] { return status("joined"); }},
        {"another own key",
            [] {
                // The new key stays right here, so only the comparison of the own key can refuse
                // this status.
                auto s = status("joined", kNewKey);
                s.existingPublicKey = std::string(43, 'Y') + "=";
                return s;
            }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        FakeLink fake;
        fake.polls = {[] { return status("joined", kNewKey); }, c.poll};
        auto model = started(fake);
        ASSERT_TRUE(spinUntil([&] { return !model->errorText().isEmpty(); }));
        EXPECT_EQ(model->errorText(),
            QStringLiteral("Сервер изменил ключ подключения. Подключение остановлено."));
        EXPECT_FALSE(model->polling());
        // What was pinned stays: the code shown is still the one of the first key.
        EXPECT_EQ(model->safetyCode(), QStringLiteral("000 042"));
    }
}

// Only a DeviceLinkFailure carries text meant for the user. A FormatError also has a readable
// message, yet it must be replaced by the generic one.
TEST(ExistingDeviceLinkScreenModel, ShowsALinkFailuresTextAndAGenericOneForTheRest)
{
    const struct
    {
        const char *why;
        // An exception_ptr lets one table hold failures of unrelated types.
        std::exception_ptr failure;
        const char *text;
    } cases[] = {
        {"link failure",
            std::make_exception_ptr(DeviceLinkFailure(
                "Не удалось перенести состояние чатов. Проверьте соединение и повторите.")),
            "Не удалось перенести состояние чатов. Проверьте соединение и повторите."},
        {"format error", std::make_exception_ptr(core::FormatError("Неверный открытый ключ.")),
            "Не удалось подключить устройство."},
        {"anything else", std::make_exception_ptr(std::runtime_error("x")),
            "Не удалось подключить устройство."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        FakeLink fake;
        // Has to be set before the model exists, because start copies the failure as soon as it is
        // called.
        fake.startFailure = c.failure;
        auto model = started(fake);
        EXPECT_EQ(model->errorText(), QString::fromUtf8(c.text));
        EXPECT_EQ(model->view(), QStringLiteral("waiting"));
        EXPECT_FALSE(model->polling());
        // No link exists: nothing to withdraw.
        model.reset();
        EXPECT_TRUE(fake.cancelled.empty());
    }
}

TEST(ExistingDeviceLinkScreenModel, AFailedApprovalMayBeRepeatedAndLeavingBeforeItWithdrawsTheLink)
{
    FakeLink fake;
    fake.polls = {[] { return status("joined", kNewKey); }};
    auto model = started(fake);
    ASSERT_TRUE(spinUntil([&] { return model->view() == QStringLiteral("joined"); }));
    // The fake has no gate yet, so this approval fails without waiting and the link stays joined.
    fake.approveFailure = std::make_exception_ptr(
        DeviceLinkFailure("Разблокируйте исходное устройство и повторите подключение."));
    model->approve();
    ASSERT_TRUE(spinUntil([&] { return !model->loading(); }));
    EXPECT_EQ(model->errorText(),
        QStringLiteral("Разблокируйте исходное устройство и повторите подключение."));
    EXPECT_FALSE(model->approved());

    // While an approval runs, polling waits and a second press does nothing.
    fake.approveFailure = nullptr;
    // The fake reads the gate on entering approve, so it must be in place before the press.
    fake.approveGate = std::make_shared<FakeLink::Gate>();
    model->approve();
    model->approve();
    EXPECT_TRUE(model->loading());
    // A new attempt drops the previous error at once, not when it ends.
    EXPECT_TRUE(model->errorText().isEmpty());
    // One failed call and one held open; the doubled press did not reach the port.
    EXPECT_EQ(fake.approvals, 2);
    model.reset(); // the user leaves while it runs
    EXPECT_EQ(fake.cancelled, std::vector<std::string> {kLink});
    // The held approval resumes after its model has gone. Turning the loop here makes any late
    // work run while the fake still exists.
    fake.approveGate->settle(FakeLink::Gate::State(std::make_shared<bool>(true)));
    QCoreApplication::processEvents();
}

// Declining and then destroying the model are two occasions to withdraw the link, but only the
// first may do so.
TEST(ExistingDeviceLinkScreenModel, DecliningWithdrawsTheLinkOnceAndClosesWithFalse)
{
    FakeLink fake;
    fake.polls = {[] { return status("joined", kNewKey); }};
    auto model = started(fake);
    ASSERT_TRUE(spinUntil([&] { return model->view() == QStringLiteral("joined"); }));
    QSignalSpy finished(model.get(), &ExistingDeviceLinkScreenModel::finished);
    model->decline();
    ASSERT_TRUE(spinUntil([&] { return finished.size() == 1; }));
    EXPECT_FALSE(finished[0][0].toBool());
    model.reset();
    // Comparing the whole list checks both the id and that there was a single withdrawal.
    EXPECT_EQ(fake.cancelled, std::vector<std::string> {kLink});
}

// A new device without a camera takes the code's text; it leaves the clipboard with the screen,
// unless the user has copied something else meanwhile.
TEST(ExistingDeviceLinkScreenModel, CopiesTheCodesTextAndTakesItAwayWhenClosed)
{
    // Must equal the text that FakeLink's start returns, piece by piece.
    const std::string text = "vesk-link:v2:" + kLink + ":" + kOwnKey + ":secret";
    auto *clipboard = QGuiApplication::clipboard();
    for (const bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "replaced by the user" : "still the code");
        // The clipboard is shared by the whole process, so each round starts from a known text.
        clipboard->setText(QStringLiteral("before"));
        FakeLink fake;
        auto model = started(fake);
        EXPECT_FALSE(model->codeCopied());
        model->copyCode();
        EXPECT_TRUE(model->codeCopied());
        EXPECT_EQ(clipboard->text().toStdString(), text);
        if (replaced)
            clipboard->setText(QStringLiteral("something else"));
        // Closing compares before clearing: the untouched code becomes an empty text, while the
        // user's "something else" stays.
        model.reset();
        EXPECT_EQ(clipboard->text(), replaced ? QStringLiteral("something else") : QString());
    }
    // Nothing to copy before the code shows.
    FakeLink failing;
    // A failed start leaves the model without a code, so copying must change neither the flag nor
    // the clipboard.
    failing.startFailure
        = std::make_exception_ptr(devices::DeviceLinkFailure("Аккаунт не открыт."));
    auto model = started(failing);
    clipboard->setText(QStringLiteral("before"));
    model->copyCode();
    EXPECT_FALSE(model->codeCopied());
    EXPECT_EQ(clipboard->text(), QStringLiteral("before"));
}
