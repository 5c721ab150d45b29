// The lock screen of a device still on the four-digit PIN over a backend the test answers for:
// the four-place pad with the account PIN changed elsewhere, a refused legacy PIN, the
// migration form with its two ways on, and the first six-digit PIN of a device without legacy
// PIN. Screenshots of each screen.
#include "features/pin/domain/pin_failure.h"
#include "features/pin/presentation/pin_gate_model.h"
#include "qml_scene.h"

namespace {

using app_testing::QmlScene;
using pin::PinGateModel;
using pin::PinGateStatus;
using pin::PinProtocolStatus;

// Shows the PinGate QML item over a PinGateModel whose backend answers from plain fields, so a
// test chooses the server's and the device's state and then reads back what the model asked for.
// Input reaches the model through the scene or through its own methods, the model calls the
// backend's coroutines, and the outcome is read from the controls, the texts and the recorded
// calls. State meant for the first screen has to be set before open(), because open() loads the
// gate. Flags changed later reach the screen after the model emits its changed signal.
const QByteArray kScene = R"(
import QtQuick
import App.Pin
Item {
    property PinGateModel gateModel
    PinGate {
        anchors.fill: parent
        gateModel: parent.gateModel
        child: Component { Rectangle { objectName: "home"; color: "#A6F2D2" } }
    }
})";

// The coroutines here have no co_await, so a step has been recorded by the time the model gets its
// task back. The steps that record nothing are those these tests do not expect, so `calls` holds
// the legacy path alone.
struct LegacyBackend : pin::PinGateBackend
{
    // Revision 0, no PIN configured, migration required and no lock-out: the answer that sends the
    // gate on to ask legacyStatus().
    PinProtocolStatus server {0, false, true, std::nullopt};
    // Starts with accountPinChanged on, which makes the pad wait for a second PIN. Tests that want
    // four digits to send by themselves turn it off before open().
    PinGateStatus legacy {true, std::nullopt, true};
    // One string a step in the order asked, such as "confirm 1234 1111". A test that compares the
    // whole vector therefore also proves that nothing else was sent.
    std::vector<std::string> calls;
    // Goes up with each protocolStatus() call, which is how a test sees that the gate loaded
    // again.
    int statusReads = 0;
    bool refuse = false;
    // This flag and `configuring` stand for the way already begun in the migration form. Nothing
    // signals a change to them, so a test emits the model's changed() itself.
    bool removal = false;
    bool configuring = false;
    bool failSteps = false; // the form stays for a retry
    int cancels = 0;

    bool removalHeld() const override { return removal; }
    bool configurationStarted() const override { return configuring; }
    void cancel() override { ++cancels; }

    QCoro::Task<PinProtocolStatus> protocolStatus() override
    {
        ++statusReads;
        co_return server;
    }
    QCoro::Task<PinGateStatus> legacyStatus() override { co_return legacy; }
    QCoro::Task<bool> offerDismissed() override { co_return false; }
    QCoro::Task<void> openUnprotected() override { co_return; }
    QCoro::Task<void> skip() override { co_return; }
    QCoro::Task<void> unlock(std::string, std::int64_t) override { co_return; }
    QCoro::Task<void> setUpFirstPin(std::string, std::int64_t) override { co_return; }
    QCoro::Task<void> declineFirstPin(std::int64_t) override { co_return; }
    // Records before it throws, so a refused attempt still counts in `calls`. A missing account
    // PIN is written as "-": the pad alone with 4321 gives "confirm 4321 -".
    QCoro::Task<void> confirmLegacyPin(
        std::string pin, std::optional<std::string> accountPin) override
    {
        calls.push_back("confirm " + pin + " " + accountPin.value_or("-"));
        if (refuse)
            throw pin::PinFailure("Неверный локальный PIN.");
        co_return;
    }
    // Also records first and fails afterwards; the start-over test counts attempts that fail on
    // purpose.
    QCoro::Task<void> completeMigration(std::string newPin) override
    {
        calls.push_back("migrate " + newPin);
        if (failSteps)
            throw pin::PinFailure("Нет связи с сервером.");
        co_return;
    }
    QCoro::Task<void> removeMigrationPin() override
    {
        calls.push_back("remove");
        if (failSteps)
            throw pin::PinFailure("Нет связи с сервером.");
        co_return;
    }
    QCoro::Task<void> setUpLegacyFirstPin(std::string newPin) override
    {
        calls.push_back("first " + newPin);
        co_return;
    }
};

// The model is declared after the backend and so is destroyed before it. The scene belongs to the
// test's own body and goes before both, which keeps the raw model pointer held by the QML valid.
class PinGateLegacyScreenTest : public ::testing::Test
{
protected:
    std::shared_ptr<LegacyBackend> backend = std::make_shared<LegacyBackend>();
    std::unique_ptr<PinGateModel> model;

    // Returns once the first load has ended. It checks with EXPECT because ASSERT leaves by a
    // plain return, which a function with a result cannot do.
    std::unique_ptr<QmlScene> open()
    {
        model = std::make_unique<PinGateModel>(backend);
        // The scene gets the model before load(), so the screen follows the load through the
        // model's signals as it does in the program.
        auto scene = std::make_unique<QmlScene>(kScene, QSize {420, 760},
            QVariantMap {{"gateModel", QVariant::fromValue(model.get())}});
        model->load();
        EXPECT_TRUE(spinUntil([&] { return !model->busy(); }));
        scene->settleLayout();
        return scene;
    }
    // An item that does not exist counts as not shown, so the check works for controls the current
    // screen has not created.
    static bool shown(QmlScene &scene, const char *name)
    {
        auto *item = scene.item(name);
        return item && item->isVisible();
    }
    // A hidden item gives an empty string even if it still has text, so a comparison with a
    // message also proves that it is on the screen.
    static QString text(QmlScene &scene, const char *name)
    {
        auto *item = scene.item(name);
        return item && item->isVisible() ? item->property("text").toString() : QString();
    }
};

} // namespace

TEST_F(PinGateLegacyScreenTest, TheLegacyPinLeadsToTheMigrationForm)
{
    auto scene = open();
    EXPECT_EQ(text(*scene, "pinGateTitle"), "Введите PIN");
    EXPECT_EQ(model->pinLength(), 4);
    EXPECT_TRUE(shown(*scene, "pinGateAccountPin"));
    EXPECT_EQ(text(*scene, "pinGateAccountPinHint"),
        "PIN аккаунта изменён на другом устройстве. Введите прежний локальный PIN выше, а "
        "текущий PIN аккаунта — ниже.");
    // Five digits go into a four-place pad: the fifth is cut off and "1234" stays. The dots count
    // from zero, so pin-dot-3 is the fourth.
    scene->type(scene->item("pinPadInput"), "12345");
    EXPECT_EQ(model->pin(), "1234");
    EXPECT_TRUE(scene->item("pin-dot-3")->property("filled").toBool());
    // The pad alone does not send while the account PIN is asked, and nothing else is offered
    // to send with: the account PIN's fourth digit does.
    EXPECT_TRUE(backend->calls.empty());
    scene->settleLayout();
    EXPECT_FALSE(shown(*scene, "pinGateResend"));
    scene->type(scene->item("pinGateAccountPinInput"), "11");
    EXPECT_TRUE(backend->calls.empty());
    // Return with two of the four digits is refused on the device. Neither PIN is lost by it: the
    // pad keeps 1234 and the account field keeps its "11".
    scene->press(Qt::Key_Return);
    EXPECT_EQ(text(*scene, "pinGateError"), "Введите текущий PIN аккаунта: четыре цифры.");
    EXPECT_TRUE(scene->item("pin-dot-3")->property("filled").toBool());
    EXPECT_EQ(model->pin(), "1234");
    scene->screenshot("pin_gate_legacy_account_pin");
    // Two more digits join the "11" already there. The fourth completes 1111 and sends both PINs
    // without a button.
    scene->type(scene->item("pinGateAccountPinInput"), "11");
    ASSERT_TRUE(spinUntil([&] { return model->controls() == PinGateModel::MigrationForm; }));
    EXPECT_EQ(backend->calls, std::vector<std::string> {"confirm 1234 1111"});
    scene->settleLayout();
    EXPECT_EQ(text(*scene, "pinGateTitle"), "Обновите PIN");
    EXPECT_TRUE(shown(*scene, "pinGateMigrationSave"));
    EXPECT_FALSE(shown(*scene, "pinPad"));

    // The two entries differ in their last digit, so the form refuses them itself and the backend
    // hears nothing.
    scene->type(scene->item("pinGateMigrationNewInput"), "135790");
    scene->type(scene->item("pinGateMigrationRepeatInput"), "135791");
    scene->click(scene->item("pinGateMigrationSave"));
    scene->settleLayout();
    EXPECT_EQ(text(*scene, "pinGateError"), "Введите шесть цифр и повторите тот же PIN.");
    scene->screenshot("pin_gate_legacy_migration_form");
    // Typing adds to what a field holds, so the repeat is emptied first. The new PIN is left
    // alone: that 135790 is then sent shows that the refusal kept it.
    scene->item("pinGateMigrationRepeatInput")->setProperty("text", "");
    scene->type(scene->item("pinGateMigrationRepeatInput"), "135790");
    scene->press(Qt::Key_Return);
    // The second call after "confirm 1234 1111"; the refused pair would have made it the third.
    ASSERT_TRUE(spinUntil([&] { return backend->calls.size() == 2; }));
    EXPECT_EQ(backend->calls.back(), "migrate 135790");
}

// The reverse order of the test above: the full account PIN waits without an error, and the pad's
// fourth digit sends the pair.
TEST_F(PinGateLegacyScreenTest, AnAccountPinTypedFirstSendsWhenThePadFills)
{
    auto scene = open();
    scene->type(scene->item("pinGateAccountPinInput"), "2222");
    EXPECT_TRUE(backend->calls.empty());
    EXPECT_EQ(model->errorText(), QString());
    scene->type(scene->item("pinPadInput"), "987");
    EXPECT_TRUE(backend->calls.empty());
    scene->type(scene->item("pinPadInput"), "6");
    ASSERT_TRUE(spinUntil([&] { return model->controls() == PinGateModel::MigrationForm; }));
    EXPECT_EQ(backend->calls, std::vector<std::string> {"confirm 9876 2222"});
}

TEST_F(PinGateLegacyScreenTest, ARefusedLegacyPinClearsThePadAndReloads)
{
    backend->legacy.accountPinChanged = false;
    backend->refuse = true;
    auto scene = open();
    // Counted after open(), which has read the status itself; a higher number later means the
    // refusal caused another load.
    const int reads = backend->statusReads;
    scene->type(scene->item("pinPadInput"), "4321");
    // Waiting for an idle model alone could end before the PIN was sent, since the model is idle
    // then too. The recorded call rules that out.
    ASSERT_TRUE(spinUntil([&] { return !backend->calls.empty() && !model->busy(); }));
    scene->settleLayout();
    // The message has to outlive the reload that follows the refusal, while the digits do not.
    EXPECT_EQ(text(*scene, "pinGateError"), "Неверный локальный PIN.");
    EXPECT_EQ(model->pin(), "");
    EXPECT_GT(backend->statusReads, reads);
    EXPECT_EQ(model->controls(), PinGateModel::Pad);
}

TEST_F(PinGateLegacyScreenTest, SwitchingThePinOffAsksFirst)
{
    backend->legacy.accountPinChanged = false;
    auto scene = open();
    scene->type(scene->item("pinPadInput"), "1234");
    ASSERT_TRUE(spinUntil([&] { return model->controls() == PinGateModel::MigrationForm; }));
    scene->settleLayout();
    scene->click(scene->item("pinGateMigrationOff"));
    scene->settleLayout();
    ASSERT_TRUE(shown(*scene, "pinGateDisableConfirm"));
    scene->screenshot("pin_gate_legacy_disable_question");
    const auto left = [&](const char *name) { return scene->item(name)->mapToScene({}).x(); };
    EXPECT_LT(left("pinGateDisableCancel"), left("pinGateDisableConfirm")) << "cancel first";
    scene->click(scene->item("pinGateDisableCancel"));
    scene->settleLayout();
    // Still the confirmation of the legacy PIN alone: neither opening the question nor cancelling
    // it reached the backend.
    EXPECT_EQ(backend->calls.size(), 1u);
    scene->click(scene->item("pinGateMigrationOff"));
    scene->click(scene->item("pinGateDisableConfirm"));
    ASSERT_TRUE(spinUntil([&] { return backend->calls.size() == 2; }));
    EXPECT_EQ(backend->calls.back(), "remove");
}

TEST_F(PinGateLegacyScreenTest, ALegacyDeviceWithoutPinChoosesItsFirstSixDigits)
{
    // An empty status stands for a device without a legacy PIN. The server still requires
    // migration, so the gate offers a first PIN instead of the pad.
    backend->legacy = PinGateStatus {};
    auto scene = open();
    EXPECT_EQ(text(*scene, "pinGateTitle"), "Установите основной PIN");
    model->setPin("246802");
    model->setRepeatPin("246803");
    model->submit();
    EXPECT_EQ(model->errorText(), "Коды не совпадают.");
    model->setRepeatPin("246802");
    model->submit();
    ASSERT_TRUE(spinUntil([&] { return !backend->calls.empty(); }));
    // The whole vector is compared: the mismatched pair was not sent, and the PIN went through
    // setUpLegacyFirstPin(), the one step recorded as "first".
    EXPECT_EQ(backend->calls, std::vector<std::string> {"first 246802"});
}

// The migration form takes one way at a time: a held removal ticket closes the new PIN's fields
// and its button, a begun configuration closes "Отключить PIN"; "Начать заново" drops the
// attempt and asks for the legacy PIN again.
TEST_F(PinGateLegacyScreenTest, TheMigrationFormKeepsToTheWayBegunOrStartsOver)
{
    backend->legacy.accountPinChanged = false;
    auto scene = open();
    scene->type(scene->item("pinPadInput"), "1234");
    ASSERT_TRUE(spinUntil([&] { return model->controls() == PinGateModel::MigrationForm; }));
    scene->settleLayout();
    // Set after the legacy PIN was accepted. From here both steps fail, so the form stays open and
    // one scene serves the three cases.
    backend->failSteps = true;
    const auto enabled
        = [&](const char *name) { return scene->item(name)->property("enabled").toBool(); };
    // The last two columns are the expected state: the new PIN is open unless a removal is held,
    // and switching off is open unless a configuration has begun.
    const struct
    {
        const char *why;
        bool removal;
        bool configuring;
        bool newPin;
        bool off;
    } cases[] = {
        {"nothing begun", false, false, true, true},
        {"a removal ticket held", true, false, false, true},
        {"the new PIN's configuration begun", false, true, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        backend->removal = c.removal;
        backend->configuring = c.configuring;
        // The backend's fields have no signal of their own; without this the screen would keep the
        // previous case's buttons.
        emit model->changed();
        scene->settleLayout();
        EXPECT_EQ(enabled("pinGateMigrationNewInput"), c.newPin);
        EXPECT_EQ(enabled("pinGateMigrationRepeatInput"), c.newPin);
        EXPECT_EQ(enabled("pinGateMigrationSave"), c.newPin);
        EXPECT_EQ(enabled("pinGateMigrationOff"), c.off);
        EXPECT_TRUE(enabled("pinGateMigrationStartOver"));
        // The model keeps to it too, whatever the screen sends.
        const auto calls = backend->calls.size();
        model->completeMigration("135790", "135790");
        // The first step has to end before the second is tried, or a busy model could be what
        // turns the second away.
        ASSERT_TRUE(spinUntil([&] { return !model->busy(); }));
        model->removeMigrationPin();
        ASSERT_TRUE(spinUntil([&] { return !model->busy(); }));
        ASSERT_EQ(model->controls(), PinGateModel::MigrationForm);
        // A closed way adds no call. With nothing begun both are tried, so the count grows by two;
        // with either way begun it grows by one.
        EXPECT_EQ(backend->calls.size(), calls + (c.newPin ? 1 : 0) + (c.off ? 1 : 0));
    }
    backend->removal = false;
    backend->configuring = false;
    emit model->changed();
    scene->settleLayout();
    scene->screenshot("pin_gate_legacy_migration_start_over");
    // Compared with the count just before the click, so cancels made earlier in the test do not
    // matter.
    const int cancels = backend->cancels;
    scene->click(scene->item("pinGateMigrationStartOver"));
    ASSERT_TRUE(spinUntil([&] { return model->controls() == PinGateModel::Pad; }));
    EXPECT_GT(backend->cancels, cancels);
    EXPECT_EQ(text(*scene, "pinGateTitle"), "Введите PIN");
}
