/*
 * Drives the dialog model that lets a user choose a new device's protection, with a fake
 * enrollment in place of the real one. The model asks the port for the PIN status first, derives
 * the title, fields and buttons from it, then saves with or without a PIN and reports the outcome
 * through the closed signal. The fake's fields decide each answer and its counters record what was
 * asked, so a field has to be set before the call that reads it. Tests wait for the model to stop
 * being busy before they look at a result.
 */
#include "core/session/pin_protocol_failure.h"
#include "core/state/async_holder.h"
#include "features/devices/presentation/device_pin_setup_dialog_model.h"
#include "settle.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

using devices::DevicePinSetupDialogModel;

namespace {

// The port's callbacks hold a pointer to this object, so it must outlive the model. The tests
// declare the fake before the model, which destroys it last.
struct FakeEnrollment
{
    pin::PinProtocolStatus status;
    std::exception_ptr statusFailure;
    bool pinStarted = false;
    bool pendingUnprotected = false;
    std::exception_ptr saveFailure;
    bool kept = true; // false: the access came back no longer current, and was disposed
    // When set, withPin records the PIN and then waits here, which keeps the model busy until the
    // test settles the gate. Saving without a PIN does not wait on it.
    std::shared_ptr<core::state::AsyncHolder<bool>> saveGate;
    std::vector<std::string> pins;
    int withoutPin = 0;
    int cancels = 0;

    devices::PinSetupPort port()
    {
        devices::PinSetupPort p;
        p.status = [this]() -> QCoro::Task<pin::PinProtocolStatus> {
            const auto failure = statusFailure;
            const auto answer = status;
            if (failure)
                std::rethrow_exception(failure);
            co_return answer;
        };
        p.pinStarted = [this] { return pinStarted; };
        p.pendingUnprotected = [this] { return pendingUnprotected; };
        p.withPin = [this](std::string pin) -> QCoro::Task<bool> {
            pins.push_back(pin);
            // Gate and failure are taken when the save starts, so changing those fields during a
            // wait affects only the next save.
            const auto gate = saveGate;
            const auto failure = saveFailure;
            if (gate)
                co_await gate->value();
            if (failure)
                std::rethrow_exception(failure);
            co_return kept;
        };
        p.withoutPin = [this]() -> QCoro::Task<bool> {
            ++withoutPin;
            const auto failure = saveFailure;
            if (failure)
                std::rethrow_exception(failure);
            co_return kept;
        };
        p.cancel = [this] { ++cancels; };
        return p;
    }
};

// The title, fields and buttons depend on the status answer, so nothing is worth checking before
// this wait ends. A timeout is recorded with EXPECT because ASSERT needs a function that returns
// void.
std::unique_ptr<DevicePinSetupDialogModel> loaded(FakeEnrollment &fake)
{
    auto model = std::make_unique<DevicePinSetupDialogModel>(fake.port());
    EXPECT_TRUE(spinUntil([&] { return !model->busy(); }));
    return model;
}

} // namespace

TEST(DevicePinSetupDialogModel, OffersWhatTheServersPinStateAllows)
{
    // A configured PIN is only asked for once, to open it, and cannot be skipped. A revision above
    // 0 without a PIN means the unprotected choice was already made, so only finishing is left. At
    // revision 0 both choices are open, unless a PIN was started in this enrollment: then only
    // that PIN can be repeated. An empty label stands for a choice that is not offered.
    const struct
    {
        const char *why;
        std::int64_t revision;
        bool configured;
        bool pinStarted;
        const char *title;
        bool pin, repeat;
        const char *without;
        const char *with;
    } cases[] = {
        {"new device", 0, false, false, "Защита нового устройства", true, true, "Без PIN",
            "Установить PIN"},
        {"a PIN set by an earlier attempt", 2, true, false, "PIN этого устройства", true, false, "",
            "Открыть"},
        {"unprotected by an earlier attempt", 3, false, false, "Защита нового устройства", false,
            false, "Завершить подключение", ""},
        {"a PIN started in this enrollment", 0, false, true, "Защита нового устройства", true, true,
            "", "Повторить с тем же PIN"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        FakeEnrollment fake;
        fake.status.revision = c.revision;
        fake.status.configured = c.configured;
        fake.pinStarted = c.pinStarted;
        auto model = loaded(fake);
        EXPECT_EQ(model->title(), QString::fromUtf8(c.title));
        EXPECT_EQ(model->pinShown(), c.pin);
        EXPECT_EQ(model->repeatShown(), c.repeat);
        EXPECT_EQ(model->withoutPinLabel(), QString::fromUtf8(c.without));
        EXPECT_EQ(model->withPinLabel(), QString::fromUtf8(c.with));
        EXPECT_TRUE(model->errorText().isEmpty());
    }
}

TEST(DevicePinSetupDialogModel, RefusesAMalformedPinBeforeAnyRequest)
{
    // The last row uses full-width digits, which a Unicode digit test such as QChar::isDigit would
    // accept; only ASCII digits count. The error is read straight after the call, without running
    // the event loop, so the check must be synchronous.
    const struct
    {
        const char *pin;
        const char *repeat;
    } cases[] = {{"12345", "12345"}, {"12a456", "12a456"}, {"123456", "123457"}, {"", ""},
        {"１２３４５６", "１２３４５６"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pin);
        FakeEnrollment fake;
        auto model = loaded(fake);
        model->saveWithPin(QString::fromUtf8(c.pin), QString::fromUtf8(c.repeat));
        EXPECT_EQ(model->errorText(),
            QStringLiteral("Введите шесть цифр PIN и совпадающее подтверждение."));
        EXPECT_TRUE(fake.pins.empty());
    }
    // A configured PIN needs no repetition.
    FakeEnrollment fake;
    fake.status.revision = 2;
    fake.status.configured = true;
    auto model = loaded(fake);
    QSignalSpy closed(model.get(), &DevicePinSetupDialogModel::closed);
    model->saveWithPin(QStringLiteral("246810"), QString());
    ASSERT_TRUE(spinUntil([&] { return closed.size() == 1; }));
    EXPECT_TRUE(closed[0][0].toBool());
    EXPECT_EQ(fake.pins, std::vector<std::string> {"246810"});
    // Destroying the model could still cancel the enrollment, so the count is read only after it
    // is gone.
    model.reset();
    EXPECT_EQ(fake.cancels, 0); // the access is the session's now
}

TEST(DevicePinSetupDialogModel, ShowsAFailureAndLetsTheUserTryAgainOrGoBack)
{
    FakeEnrollment fake;
    // A PinProtocolFailure brings a text meant for the user, and the dialog shows it unchanged.
    fake.saveFailure = std::make_exception_ptr(core::session::PinProtocolFailure(
        "pendingConflict", "Завершите начатую настройку тем же способом."));
    auto model = loaded(fake);
    model->saveWithoutPin();
    ASSERT_TRUE(spinUntil([&] { return !model->busy(); }));
    EXPECT_EQ(model->errorText(), QStringLiteral("Завершите начатую настройку тем же способом."));

    // Any other exception gets the general text; its own "x" must not reach the screen.
    fake.saveFailure = std::make_exception_ptr(std::runtime_error("x"));
    model->saveWithPin(QStringLiteral("123456"), QStringLiteral("123456"));
    ASSERT_TRUE(spinUntil([&] { return !model->busy(); }));
    EXPECT_EQ(
        model->errorText(), QStringLiteral("Не удалось завершить настройку. Повторите попытку."));

    // An access that is no longer current when it comes back is not kept: the dialog stays,
    // with its text, and can be tried again or left.
    fake.saveFailure = nullptr;
    fake.kept = false;
    QSignalSpy closed(model.get(), &DevicePinSetupDialogModel::closed);
    model->saveWithPin(QStringLiteral("123456"), QStringLiteral("123456"));
    ASSERT_TRUE(spinUntil([&] { return !model->busy(); }));
    EXPECT_EQ(
        model->errorText(), QStringLiteral("Не удалось завершить настройку. Повторите попытку."));
    EXPECT_EQ(closed.size(), 0);
    EXPECT_TRUE(model->withPinEnabled());

    // The cancel is counted after both going back and destruction, so the two together must cancel
    // exactly once.
    model->goBack();
    ASSERT_EQ(closed.size(), 1);
    EXPECT_FALSE(closed[0][0].toBool());
    model.reset();
    EXPECT_EQ(fake.cancels, 1);
}

TEST(DevicePinSetupDialogModel, AnInterruptionCancelsTheEnrollmentAndLeavesOnlyTheWayBack)
{
    FakeEnrollment fake;
    // The gate holds the save open, so the interruption arrives while the model is busy and the
    // way back is still disabled.
    fake.saveGate = std::make_shared<core::state::AsyncHolder<bool>>();
    auto model = loaded(fake);
    model->saveWithPin(QStringLiteral("123456"), QStringLiteral("123456"));
    EXPECT_TRUE(model->busy());
    EXPECT_FALSE(model->backEnabled());
    model->interrupt();
    EXPECT_EQ(fake.cancels, 1);
    EXPECT_EQ(model->errorText(), QStringLiteral("Подключение прервано. Повторите завершение."));
    EXPECT_FALSE(model->pinShown());
    EXPECT_FALSE(model->withPinEnabled());
    EXPECT_FALSE(model->withoutPinEnabled());
    EXPECT_TRUE(model->backEnabled());
    QSignalSpy closed(model.get(), &DevicePinSetupDialogModel::closed);
    // The save now succeeds, which would normally close the dialog with true. Events are processed
    // before the count is read, so a wrongly accepted late answer would have time to show.
    fake.saveGate->settle(core::state::AsyncHolder<bool>::State(std::make_shared<bool>(true)));
    QCoreApplication::processEvents();
    EXPECT_EQ(closed.size(), 0); // a late access is not taken
    model->goBack();
    EXPECT_EQ(closed.size(), 1);
}

// The status request itself succeeds here, yet its answer rules out both choices, so the text is
// shown without any save having been tried.
TEST(DevicePinSetupDialogModel, AServerAskingForAMigrationSaysTheSourceNeedsAnUpdate)
{
    FakeEnrollment fake;
    fake.status.migrationRequired = true;
    auto model = loaded(fake);
    EXPECT_EQ(model->errorText(), QStringLiteral("Исходное устройство нужно обновить."));
    EXPECT_FALSE(model->withPinEnabled());
    EXPECT_FALSE(model->withoutPinEnabled());
    EXPECT_TRUE(model->backEnabled());
}
