// The PIN code fields of the lock screen, of the settings' PIN dialogs, of the alert settings and
// of a new device's PIN set-up: a change keeps its digits, cut to the field's length, so that a
// pasted code with spaces or dashes is taken.
#include "core/session/pin_protocol_failure.h"
#include "features/devices/presentation/device_pin_setup_dialog_model.h"
#include "features/emergency/presentation/emergency_settings_screen_model.h"
#include "features/pin/presentation/pin_dialog_model.h"
#include "features/pin/presentation/pin_legacy_dialog_model.h"
#include "qml_scene.h"
#include "qml_warnings.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

// Pastes into each kind of PIN field and checks which digits stay. One scene holds two bare
// fields, whose text the root object owns, and the dialogs and screen that keep their own codes in
// real models over stubs that do no work. A table then drives every field the same way: empty it,
// type a start, put text on the clipboard, press Ctrl+V and read the result. The warning collector
// is set up before the scene, so that messages logged while the QML loads count against the test
// as well.
Q_IMPORT_QML_PLUGIN(App_PinPlugin)
Q_IMPORT_QML_PLUGIN(App_EmergencyPlugin)
Q_IMPORT_QML_PLUGIN(App_DevicesPlugin)
Q_IMPORT_QML_PLUGIN(Vesk_PresentationPlugin)

namespace {

using app_testing::QmlScene;
using core::session::PinProtocolFailure;

// The two bare fields stand for a field whose owner holds the text: `text` is bound to a root
// property, and `onEdited` writes the new value back to it and counts the call. The second one
// lowers `maximumLength` to 4, so that the cut is seen to follow the field's own length and not a
// fixed six. The dialogs and the screen have no such hook and leave `edits` alone.
const QByteArray kScene = R"(
import QtQuick
import App.Pin
import App.Emergency
import App.Devices
Item {
    id: root
    property PinDialogModel dialogModel
    property PinLegacyDialogModel legacyModel
    property EmergencySettingsScreenModel emergencyModel
    property DevicePinSetupDialogModel deviceModel
    property string gatePin
    property string accountPin
    property int edits: 0
    Column {
        PinField {
            objectName: "gatePin"
            width: 200
            text: gatePin
            onEdited: value => { gatePin = value; edits++ }
        }
        PinField {
            objectName: "accountPin"
            width: 200
            maximumLength: 4
            text: accountPin
            onEdited: value => { accountPin = value; edits++ }
        }
    }
    PinChangeDialog { objectName: "six"; dialogModel: root.dialogModel }
    PinLegacyDialog { objectName: "four"; dialogModel: root.legacyModel }
    // Holds the alert settings' PIN confirmation too.
    EmergencySettingsScreen {
        y: 300
        width: 480
        height: 500
        screenModel: root.emergencyModel
    }
    DevicePinSetupDialog { dialogModel: root.deviceModel }
})";

// Enough of a backend to build the change dialog, which this test opens and closes but does not
// save. Each operation ends at once, and `sessionFits` refuses every session.
struct NoDialogBackend : pin::PinDialogBackend
{
    bool sessionFits(bool) override { return false; }
    QCoro::Task<void> preparePanic(core::SecretBytes) override { co_return; }
    QCoro::Task<void> change(
        core::SecretBytes, core::SecretBytes, std::optional<core::SecretBytes>) override
    {
        co_return;
    }
    QCoro::Task<void> remove(core::SecretBytes) override { co_return; }
    bool pending() const override { return false; }
    void close() override { }
};

struct NoLegacyBackend : pin::PinLegacyDialogBackend
{
    QCoro::Task<void> requireLegacy() override { co_return; }
    QCoro::Task<pin::PinStatus> status() override { co_return pin::PinStatus {}; }
    QCoro::Task<pin::PinUnlockResult> configure(std::string) override
    {
        // The `co_return` after the throw cannot be reached, but it makes the function a
        // coroutine. The failure is therefore carried in the returned task to whoever awaits it,
        // instead of leaving the call itself.
        throw PinProtocolFailure("unavailable", "-");
        co_return pin::PinUnlockResult {};
    }
    QCoro::Task<pin::PinUnlockResult> change(
        std::string, std::string, std::optional<std::string>) override
    {
        throw PinProtocolFailure("unavailable", "-");
        co_return pin::PinUnlockResult {};
    }
    QCoro::Task<void> remove(std::string, std::optional<std::string>) override { co_return; }
    void openSession(std::optional<core::SecretBytes>, std::optional<core::SecretBytes>) override {
    }
    QCoro::Task<void> setOfferDismissed(bool) override { co_return; }
};

TEST(PinCodeFieldsTest, AChangeKeepsItsDigitsCutToTheFieldsLength)
{
    testing_support::QmlWarnings warnings;
    // Change mode is needed because the table uses both the current and the new PIN field of this
    // dialog.
    pin::PinDialogModel dialogModel(
        pin::PinDialogModel::Change, std::make_shared<NoDialogBackend>());
    pin::PinLegacyDialogModel legacyModel(
        pin::PinLegacyDialogModel::Action::Setup, std::make_shared<NoLegacyBackend>());
    emergency::EmergencySettingsScreenModel emergencyModel(
        []() -> QCoro::Task<std::shared_ptr<emergency::EmergencySettingsEditorGateway>> {
            co_return std::shared_ptr<emergency::EmergencySettingsEditorGateway> {};
        },
        [] { return true; }, true);
    devices::PinSetupPort port;
    // Answers with a default status at once, which lets the model leave its busy state. The wait
    // for `busy()` below depends on it.
    port.status = []() -> QCoro::Task<pin::PinProtocolStatus> { co_return {}; };
    port.pinStarted = [] { return false; };
    port.pendingUnprotected = [] { return false; };
    port.withPin = [](std::string) -> QCoro::Task<bool> { co_return false; };
    port.withoutPin = []() -> QCoro::Task<bool> { co_return false; };
    port.cancel = [] {};
    devices::DevicePinSetupDialogModel deviceModel(std::move(port));
    QmlScene scene(kScene, QSize(900, 900),
        QVariantMap {{"dialogModel", QVariant::fromValue(&dialogModel)},
            {"legacyModel", QVariant::fromValue(&legacyModel)},
            {"emergencyModel", QVariant::fromValue(&emergencyModel)},
            {"deviceModel", QVariant::fromValue(&deviceModel)}});
    const auto root = scene.root();
    // The set-up's fields take keys once its status has come.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !deviceModel.busy(); }));

    // The expected text is the digits of the typed and pasted text together, cut to the field's
    // length. With "12" typed and "34-56-78" pasted the digits are 12345678, and 123456 stays. A
    // paste without digits, such as "pin" after "12", leaves the field as it was and tells the
    // owner nothing.
    const struct
    {
        const char *field;
        const char *dialog; // opened first, when the field is in one
        const char *typed;
        const char *pasted;
        const char *left;
        int edits; // the owner hears of a paste into the gate's fields when it brings digits
        const char *owner; // the gate's property that holds the field's digits
    } cases[] = {
        {"gatePinInput", nullptr, "", "12 34 56", "123456", 1, "gatePin"},
        {"gatePinInput", nullptr, "12", "34-56-78", "123456", 1, "gatePin"},
        {"gatePinInput", nullptr, "12", "pin", "12", 0, "gatePin"},
        {"accountPinInput", nullptr, "", "1 2 3 4 5", "1234", 1, "accountPin"},
        {"pinDialogCurrentInput", "six", "", "12 34 56", "123456", 0, nullptr},
        {"pinDialogNewInput", "six", "1", "2a3b4c5d6e7", "123456", 0, nullptr},
        {"pinLegacyNewInput", "four", "", "1 2 3 4", "1234", 0, nullptr},
        {"pinLegacyNewInput", "four", "9", "x", "9", 0, nullptr},
        {"emergencyPinField", nullptr, "", "12 34 56 78", "123456", 0, nullptr},
        {"emergencyPinField", nullptr, "1", "x", "1", 0, nullptr},
        {"confirmEmergencyPinField", "confirmEmergencyPinDialog", "", "12-34-56", "123456", 0,
            nullptr},
        {"devicePinField", "devicePinSetupDialog", "", "12 34 56", "123456", 0, nullptr},
        {"devicePinRepeat", "devicePinSetupDialog", "12", " 34 56 78", "123456", 0, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.field) + ": " + c.typed + " + " + c.pasted);
        root->setProperty("gatePin", QString());
        root->setProperty("accountPin", QString());
        root->setProperty("edits", 0);
        if (c.dialog) {
            auto *dialog = root->findChild<QObject *>(QString::fromLatin1(c.dialog));
            ASSERT_TRUE(dialog);
            QMetaObject::invokeMethod(dialog, "open");
            // Keys reach the dialog once it has opened.
            for (int i = 0; i < 100 && !dialog->property("opened").toBool(); ++i)
                QTest::qWait(10);
            ASSERT_TRUE(dialog->property("opened").toBool());
        }
        scene.settleLayout();
        auto *field = scene.item(c.field);
        ASSERT_TRUE(field);
        // Several rows use the same field, and only the bare ones are emptied through their owner.
        // Without this, the second `emergencyPinField` row would start from the 123456 that the
        // first one left.
        field->setProperty("text", QString());
        scene.type(field, QString::fromUtf8(c.typed));
        // Typing the start also reports edits. Counting from zero here leaves only what the paste
        // reports.
        root->setProperty("edits", 0);
        QGuiApplication::clipboard()->setText(QString::fromUtf8(c.pasted));
        // The shortcut is sent to the window and lands in the item with the keyboard focus. The
        // `type` call above therefore has to come first, even in rows that type nothing.
        QTest::keyClick(&scene.window(), Qt::Key_V, Qt::ControlModifier);
        scene.settleLayout();
        EXPECT_EQ(field->property("text").toString().toStdString(), c.left);
        EXPECT_EQ(root->property("edits").toInt(), c.edits);
        if (c.owner) {
            EXPECT_EQ(root->property(c.owner).toString().toStdString(), c.left);
        }
        if (c.dialog) {
            // Closed before the next row, whose field may lie outside this dialog.
            QMetaObject::invokeMethod(
                root->findChild<QObject *>(QString::fromLatin1(c.dialog)), "close");
            scene.settleLayout();
        }
    }
    // The owner's text still flows in after a paste rewrote the field.
    root->setProperty("gatePin", QStringLiteral("42"));
    // The last rows leave `gatePin` empty, so "42" is a real change. If the field had replaced its
    // `text` binding with a plain value when it dropped the separators, this change would not
    // show.
    EXPECT_EQ(scene.item("gatePinInput")->property("text").toString(), QStringLiteral("42"));
    EXPECT_TRUE(warnings.messages().isEmpty()) << warnings.messages().join('\n').toStdString();
}

} // namespace
