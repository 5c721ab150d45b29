// The four-digit PIN dialog as the settings open it on a legacy device: fields per action, the
// account PIN asked once the status says it changed elsewhere, typing limited to four digits,
// submitting in the last field, a refused save that stays open. Screenshots of each state.
#include "features/pin/application/pin_session.h"
#include "features/pin/domain/pin_failure.h"
#include "features/pin/presentation/pin_dialog_model.h"
#include "features/pin/presentation/pin_legacy_dialog_model.h"
#include "features/pin/presentation/pin_settings_model.h"
#include "qml_scene.h"

namespace {

using app_testing::QmlScene;

// Root of the test scene and the two hooks the C++ side uses. The fixture calls open() with an
// entry name and checks the value it passes back, while doneCount rises only when a dialog ends
// with success, so a refused save leaves it alone. The settings model comes in as an initial
// property and leads to the fake backend below, whose call log shows what a dialog really
// submitted.
const QByteArray kScene = R"(
import QtQuick
import QtQuick.Controls
import App.Pin
Item {
    property PinSettingsModel settingsModel
    property int doneCount: 0
    function open(name) { return dialogs.open(name) }
    PinDialogs {
        id: dialogs
        settingsModel: parent.settingsModel
        onDialogDone: success => { if (success) parent.doneCount++ }
    }
})";

const std::string kAccount = "5b0e7c1e-3f59-4c1b-9a51-2f8f6d1d2c11";

// Stands in for the real backend: each submitting call is logged with its PINs as one string, so a
// test can compare both the operation and its arguments. change() always fails, configure() and
// remove() always succeed.
struct LegacyBackend : pin::PinLegacyDialogBackend
{
    // Read each time status() runs, so a test sets it before opening the dialog.
    bool accountPinChanged = false;
    std::vector<std::string> calls;
    QCoro::Task<void> requireLegacy() override { co_return; }
    QCoro::Task<pin::PinStatus> status() override
    {
        pin::PinStatus status;
        status.configured = true;
        status.accountPinChanged = accountPinChanged;
        co_return status;
    }
    QCoro::Task<pin::PinUnlockResult> configure(std::string pin) override
    {
        calls.push_back("configure " + pin);
        co_return pin::PinUnlockResult {std::nullopt, core::SecretBytes::random(32)};
    }
    // Only the current PIN is logged; the new one and the account PIN are left unnamed, so the log
    // says nothing about them.
    QCoro::Task<pin::PinUnlockResult> change(
        std::string current, std::string, std::optional<std::string>) override
    {
        calls.push_back("change " + current);
        throw pin::PinFailure("Неверный локальный PIN.");
        // Never reached, but it makes this function a coroutine. Without it the exception would
        // leave the call itself instead of being delivered through the awaited task.
        co_return pin::PinUnlockResult {};
    }
    QCoro::Task<void> remove(std::string current, std::optional<std::string> account) override
    {
        // A missing account PIN is logged as "-", which keeps it distinct from an empty string.
        calls.push_back("remove " + current + " " + account.value_or("-"));
        co_return;
    }
    void openSession(std::optional<core::SecretBytes>, std::optional<core::SecretBytes>) override {
    }
    QCoro::Task<void> setOfferDismissed(bool) override { co_return; }
};

class PinLegacyDialogScreenTest : public ::testing::Test
{
protected:
    std::shared_ptr<LegacyBackend> backend = std::make_shared<LegacyBackend>();
    // The scene holds this as a raw pointer, so a scene must be gone before open() replaces the
    // model.
    std::unique_ptr<pin::PinSettingsModel> model;

    std::unique_ptr<QmlScene> open(const char *entry)
    {
        // No session: the device is on the four-digit scheme as far as the settings know.
        model = std::make_unique<pin::PinSettingsModel>(
            kAccount, [] { return std::shared_ptr<pin::PinSession>(); },
            [](pin::PinDialogModel::Mode) { return std::shared_ptr<pin::PinDialogBackend>(); });
        // Every request gets the same backend, so its log keeps growing across dialogs opened
        // within one test.
        model->setLegacyBackends([this] { return backend; });
        auto scene = std::make_unique<QmlScene>(kScene, QSize {480, 640},
            QVariantMap {{"settingsModel", QVariant::fromValue(model.get())}});
        // An untyped QML function takes and returns QVariant, so both the argument and the result
        // have to be wrapped that way for the call to match.
        QVariant result;
        QMetaObject::invokeMethod(scene->root(), "open", Q_RETURN_ARG(QVariant, result),
            Q_ARG(QVariant, QString::fromLatin1(entry)));
        scene->settleLayout();
        EXPECT_TRUE(result.toBool());
        return scene;
    }

    // False for an absent item as well as a hidden one. Visibility includes the parents, so a
    // field inside a closed dialog counts as not shown.
    static bool shown(QmlScene &scene, const char *name)
    {
        auto *item = scene.item(name);
        return item && item->isVisible();
    }
};

} // namespace

TEST_F(PinLegacyDialogScreenTest, EachActionShowsItsFourDigitFields)
{
    // Setup runs with the changed account PIN too, and still expects no account field; only the
    // change row asks for it.
    const struct
    {
        const char *entry;
        bool accountPinChanged;
        const char *title;
        bool current, account, fresh;
        const char *button;
        const char *screenshot;
    } cases[] = {
        {"pinSetup", true, "Основной PIN", false, false, true, "Сохранить", "pin_legacy_setup"},
        {"pinChange", true, "Изменить PIN", true, true, true, "Сохранить", "pin_legacy_change"},
        {"pinRemove", false, "Убрать PIN", true, false, false, "Убрать", "pin_legacy_remove"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.entry);
        backend->accountPinChanged = c.accountPinChanged;
        // Declared inside the loop so that it is destroyed before the next open() replaces its
        // model.
        auto scene = open(c.entry);
        auto *dialog = scene->root()->findChild<QObject *>("pinLegacyDialog");
        ASSERT_TRUE(dialog);
        EXPECT_EQ(dialog->property("title").toString(), QString::fromUtf8(c.title));
        EXPECT_EQ(shown(*scene, "pinLegacyCurrent"), c.current);
        EXPECT_EQ(shown(*scene, "pinLegacyAccount"), c.account);
        EXPECT_EQ(shown(*scene, "pinLegacyNew"), c.fresh);
        EXPECT_EQ(shown(*scene, "pinLegacyRepeat"), c.fresh);
        EXPECT_EQ(
            scene->item("pinLegacySave")->property("text").toString(), QString::fromUtf8(c.button));
        scene->screenshot(c.screenshot);
    }
}

TEST_F(PinLegacyDialogScreenTest, TypingKeepsFourDigitsAndARefusedChangeStaysOpen)
{
    backend->accountPinChanged = true;
    auto scene = open("pinChange");
    auto *current = scene->item("pinLegacyCurrentInput");
    // The letter is dropped and the fifth digit does not fit: 1, 2, 3, 4 stay, 5 is lost.
    scene->type(current, "12a345");
    EXPECT_EQ(current->property("text").toString(), "1234");
    scene->type(scene->item("pinLegacyAccountInput"), "1111");
    scene->type(scene->item("pinLegacyNewInput"), "5678");
    scene->type(scene->item("pinLegacyRepeatInput"), "5679");
    scene->click(scene->item("pinLegacySave"));
    scene->settleLayout();
    EXPECT_EQ(scene->item("pinLegacyError")->property("text").toString(), "Коды не совпадают.");
    // The mismatch of 5678 and 5679 is caught before the backend is asked.
    EXPECT_TRUE(backend->calls.empty());

    auto *repeat = scene->item("pinLegacyRepeatInput");
    // The field already holds four digits, so it must be emptied before new ones can go in.
    repeat->setProperty("text", "");
    scene->type(repeat, "5678");
    scene->press(Qt::Key_Return); // the last field saves
    ASSERT_TRUE(spinUntil([&] { return !backend->calls.empty(); }));
    scene->settleLayout();
    // One entry in total proves that the mismatched attempt added nothing and Enter submitted
    // once.
    EXPECT_EQ(backend->calls, std::vector<std::string> {"change 1234"});
    EXPECT_EQ(
        scene->item("pinLegacyError")->property("text").toString(), "Неверный локальный PIN.");
    EXPECT_TRUE(shown(*scene, "pinLegacySave"));
    scene->screenshot("pin_legacy_change_refused");
}

TEST_F(PinLegacyDialogScreenTest, ARemovalSubmittedInItsOnlyFieldCloses)
{
    // The account PIN flag keeps its default of false, so the current PIN is the only field and
    // Enter there submits.
    auto scene = open("pinRemove");
    scene->type(scene->item("pinLegacyCurrentInput"), "2468");
    scene->press(Qt::Key_Return);
    ASSERT_TRUE(spinUntil([&] { return scene->root()->property("doneCount").toInt() == 1; }));
    EXPECT_EQ(backend->calls, std::vector<std::string> {"remove 2468 -"});
    scene->settleLayout();
    EXPECT_FALSE(shown(*scene, "pinLegacySave"));
}
