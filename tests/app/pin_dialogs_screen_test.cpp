// The PIN dialogs of the settings and the panic PIN page over a backend the test answers for:
// what each mode shows, the checks made before anything is sent, the one confirmation of a
// change, failures and the codes locked while the server may have switched, which entry opens
// what for which session. Screenshots of every dialog and of the page.
#include "core/session/completion.h"
#include "core/session/pin_protocol_failure.h"
#include "features/pin/application/pin_session.h"
#include "features/pin/presentation/pin_dialog_model.h"
#include "features/pin/presentation/pin_settings_model.h"
#include "qml_scene.h"
#include "qml_warnings.h"

#include <QSignalSpy>
#include <QtQml/qqmlextensionplugin.h>
#include <tuple>

namespace {

using app_testing::QmlScene;
using core::session::PinProtocolFailure;
using pin::PinDialogModel;
using pin::PinSession;
using pin::PinSettingsModel;

// The tests drive this scene through its root. `open` and `openPanic` pass their argument on to
// `PinDialogs` and return its answer, while `lastDone` and `doneCount` record how each dialog
// ended. The count is needed because `lastDone` starts as false, which a cancelled dialog reports
// too. The panic page is loaded only while `page` is true, and it shares the dialogs' settings
// model.
const QByteArray kScene = R"(
import QtQuick
import QtQuick.Controls
import App.Pin
import Vesk.Presentation
Item {
    property PinSettingsModel settingsModel
    property real textScale: 1
    onTextScaleChanged: Theme.textScale = textScale
    property bool page: false
    property bool lastDone: false
    property int doneCount: 0
    function open(name) { return dialogs.open(name) }
    function openPanic(disable) { return dialogs.openPanic(disable) }
    PinDialogs {
        id: dialogs
        settingsModel: parent.settingsModel
        onDialogDone: success => { parent.lastDone = success; parent.doneCount++ }
    }
    Loader {
        anchors.fill: parent
        active: parent.page
        sourceComponent: PanicPinSettingsPage { settingsModel: dialogs.settingsModel }
    }
})";

const std::string kAccount = "5b0e7c1e-3f59-4c1b-9a51-2f8f6d1d2c11";
const std::string kDevice = "7d1c5a2e-0c4b-4a8e-8f3e-1a2b3c4d5e6f";

// Copies the bytes with their explicit size, as they need not end in a zero. The calls can then be
// compared as plain strings.
std::string text(const core::SecretBytes &bytes)
{
    return std::string(reinterpret_cast<const char *>(bytes.data()), bytes.size());
}

// Records what a dialog sends and answers as the test has set it. The settings are read when an
// operation runs, so a test can change the answer between two presses of Save on the same open
// dialog.
struct FakeBackend : pin::PinDialogBackend
{
    // One operation in the order it arrived. An empty `panic` stands for a change sent without a
    // panic PIN, and a removal leaves `next` empty as well.
    struct Call
    {
        std::string kind;
        std::string current;
        std::string next;
        std::string panic;
        // Lets a test compare a whole list of calls at once, which also catches an extra call or a
        // wrong order.
        bool operator==(const Call &) const = default;
    };
    std::vector<Call> calls;
    // Stays set until the test clears it, so every `change` or `remove` up to then fails the same
    // way.
    std::exception_ptr failure;
    bool fits = true;
    // Answers `pending()`: true plays the state in which the server may already have switched to
    // the new codes.
    bool pendingNow = false;
    bool closed = false;
    int panicPreparations = 0;
    int reports = 0;
    // When set, an operation waits for it.
    std::shared_ptr<core::session::Completion> gate;

    bool sessionFits(bool) override { return fits; }
    QCoro::Task<void> preparePanic(core::SecretBytes) override
    {
        // Kept apart from `calls`, so that a test can tell one preparation followed by two
        // attempts from two full rounds.
        ++panicPreparations;
        co_return;
    }
    QCoro::Task<void> change(core::SecretBytes current, core::SecretBytes next,
        std::optional<core::SecretBytes> panic) override
    {
        // Recorded before any failure is thrown, so `calls` counts attempts and not successes.
        calls.push_back({"change", text(current), text(next), panic ? text(*panic) : ""});
        if (failure)
            std::rethrow_exception(failure);
        co_return;
    }
    QCoro::Task<void> remove(core::SecretBytes current) override
    {
        calls.push_back({"remove", text(current), "", ""});
        // The call is already recorded when the operation stops here, so a test can look at the
        // busy dialog and then end the wait with `fire()`.
        if (gate)
            co_await *gate;
        if (failure)
            std::rethrow_exception(failure);
        co_return;
    }
    bool pending() const override { return pendingNow; }
    void report(std::exception_ptr) override { ++reports; }
    void close() override { closed = true; }
};

// Holds what the scene's model asks for: the current session and the backend for the next dialog.
// Both are looked up through `this` at the moment of use, so a test may replace either one before
// it opens an entry. The backend is held here too, which keeps its records readable after the
// dialog is gone.
class PinDialogsScreenTest : public ::testing::Test
{
protected:
    std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
    std::shared_ptr<PinSession> session = protectedSession();
    std::unique_ptr<PinSettingsModel> model;
    std::vector<PinDialogModel::Mode> made;

    // A session for `kAccount` and `kDevice` with an envelope identity. With `unprotected` set, it
    // stands for a device that has no PIN yet: set-up opens on it, while removal and the panic
    // dialogs do not.
    static std::shared_ptr<PinSession> protectedSession(bool unprotected = false)
    {
        return std::make_shared<PinSession>(kAccount, std::nullopt, core::SecretBytes::random(32),
            nullptr, pin::PinEnvelopeIdentity {kAccount, kDevice, 3, "vesk/pin/1/x"}, unprotected);
    }

    std::unique_ptr<QmlScene> open(bool page = false)
    {
        // Made afresh for each scene. The second function is the factory a dialog's backend comes
        // from, and it returns whichever `backend` is set at that moment, so a test that replaces
        // it has to do so before opening the dialog.
        model = std::make_unique<PinSettingsModel>(
            kAccount, [this] { return session; },
            [this](PinDialogModel::Mode mode) {
                made.push_back(mode);
                return backend;
            });
        auto scene = std::make_unique<QmlScene>(kScene, QSize {480, 640},
            QVariantMap {{"settingsModel", QVariant::fromValue(model.get())}});
        scene->root()->setProperty("page", page);
        // Setting `page` may have just loaded the panic page, so the layout settles before a test
        // looks for its items.
        scene->settleLayout();
        return scene;
    }

    static bool call(QmlScene &scene, const char *function, const QVariant &argument)
    {
        // A QML function without declared types takes and returns QVariant, hence the types in the
        // call. If the call fails, the result stays invalid and reads as false, the same as a
        // refusal.
        QVariant result;
        QMetaObject::invokeMethod(
            scene.root(), function, Q_RETURN_ARG(QVariant, result), Q_ARG(QVariant, argument));
        scene.settleLayout();
        return result.toBool();
    }

    // A hidden or absent item gives an empty string, so comparing with a non-empty text also
    // proves that the item is on the screen.
    static QString shownText(QmlScene &scene, const char *name)
    {
        auto *item = scene.item(name);
        return item && item->isVisible() ? item->property("text").toString() : QString();
    }

    static bool shown(QmlScene &scene, const char *name)
    {
        // `isVisible` also takes the parents into account: an item in a hidden container counts as
        // not shown.
        auto *item = scene.item(name);
        return item && item->isVisible();
    }

    // Sets the text directly, with no focus or keys, for tests in which typing is not the point.
    // The assertion ends only this helper, so the caller goes on after a failure.
    static void fill(QmlScene &scene, const char *field, const QString &digits)
    {
        auto *input = scene.item(field);
        ASSERT_TRUE(input) << field;
        input->setProperty("text", digits);
    }
};

// Made before they are in a window, the dialogs log nothing.
TEST_F(PinDialogsScreenTest, LoadWithoutInterfaceErrors)
{
    // The collector outlives the inner block, so messages logged while the scene is taken down are
    // caught as well as those from loading.
    testing_support::QmlWarnings warnings;
    {
        auto scene = open();
        ASSERT_TRUE(scene->root());
    }
    EXPECT_TRUE(warnings.messages().isEmpty()) << warnings.messages().join('\n').toStdString();
}

// Each row opens its entry on a session that allows it, checks what is shown and then cancels.
// Fields that must stay hidden are checked too: removal, for example, shows the current PIN and
// neither the new nor the panic pair.
TEST_F(PinDialogsScreenTest, EachModeShowsItsTitleFieldsAndButton)
{
    struct Case
    {
        const char *entry; // a settings entry, or "panic"/"panicOff" for the panic page
        const char *title;
        const char *explanation;
        const char *currentLabel; // empty: no current PIN field
        bool newFields;
        bool panicFields;
        const char *button;
        const char *screenshot;
        bool unprotected;
    };
    const Case cases[] = {
        {"pinChange", "Изменить PIN", "Выберите новый шестизначный PIN.", "Текущий обычный PIN",
            true, false, "Сохранить", "pin_dialog_change", false},
        {"pinSetup", "Установить PIN этого устройства", "Выберите шестизначный PIN.", "", true,
            false, "Сохранить", "pin_dialog_setup", true},
        {"pinRemove", "Отключение PIN",
            "Обычный PIN и паник-код будут отключены на этом устройстве.", "Текущий обычный PIN",
            false, false, "Отключить PIN", "pin_dialog_remove", false},
        {"panic", "Настроить паник-PIN", "Паник-PIN должен отличаться от обычного PIN.",
            "Обычный PIN", false, true, "Сохранить", "pin_dialog_panic_configure", false},
        {"panicOff", "Отключить паник-PIN", "Введите обычный PIN, чтобы отключить паник-PIN.",
            "Обычный PIN", false, false, "Отключить", "pin_dialog_panic_disable", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.entry);
        // Set before the entry is opened, because the session decides what opens: set-up needs a
        // device without a PIN and the other rows a protected one.
        session = protectedSession(c.unprotected);
        auto scene = open();
        const std::string entry = c.entry;
        if (entry == "panic" || entry == "panicOff")
            EXPECT_TRUE(call(*scene, "openPanic", entry == "panicOff"));
        else
            EXPECT_TRUE(call(*scene, "open", QString::fromLatin1(c.entry)));
        auto *dialog = scene->root()->findChild<QObject *>("pinDialog");
        ASSERT_TRUE(dialog);
        EXPECT_EQ(dialog->property("title").toString(), QString::fromUtf8(c.title));
        EXPECT_EQ(shownText(*scene, "pinDialogExplanation"), QString::fromUtf8(c.explanation));
        // The label's first character is zero exactly when the string is empty, which in the table
        // means that no current PIN field is shown.
        EXPECT_EQ(shown(*scene, "pinDialogCurrent"), *c.currentLabel != 0);
        if (*c.currentLabel) {
            EXPECT_EQ(scene->item("pinDialogCurrent")->property("label").toString(),
                QString::fromUtf8(c.currentLabel));
        }
        EXPECT_EQ(shown(*scene, "pinDialogNew"), c.newFields);
        EXPECT_EQ(shown(*scene, "pinDialogNewRepeat"), c.newFields);
        EXPECT_EQ(shown(*scene, "pinDialogPanic"), c.panicFields);
        EXPECT_EQ(shown(*scene, "pinDialogPanicRepeat"), c.panicFields);
        EXPECT_EQ(shownText(*scene, "pinDialogSave"), QString::fromUtf8(c.button));
        EXPECT_FALSE(shown(*scene, "pinDialogPending"));
        scene->screenshot(c.screenshot);
        scene->click(scene->item("pinDialogCancel"));
        EXPECT_EQ(scene->root()->property("lastDone").toBool(), false);
        // One end in all, which shows that the false above was reported by the cancelled dialog
        // and is not just the starting value.
        EXPECT_EQ(scene->root()->property("doneCount").toInt(), 1);
        EXPECT_TRUE(backend->closed);
        EXPECT_TRUE(backend->calls.empty());
        // The cancelled dialog has marked the old backend closed. With the same one, the next
        // row's check of `closed` would pass without proving anything.
        backend = std::make_shared<FakeBackend>();
    }
}

TEST_F(PinDialogsScreenTest, CodesAreCheckedBeforeAnythingIsSent)
{
    struct Case
    {
        const char *name;
        const char *entry;
        const char *current;
        const char *next;
        const char *repeat;
        const char *error;
    };
    // The rows keep the errors apart. "22222" entered twice agrees with its repeat and still gets
    // the message about length, while "222222" against "222223" is long enough and fails only on
    // the repeat. The panic row that equals the PIN has a correct repeat, so only the rule that
    // the two must differ can stop it.
    const Case cases[] = {
        {"short current", "pinChange", "11111", "222222", "222222",
            "Введите шесть цифр в каждом поле кода."},
        {"same five digits twice", "pinChange", "111111", "22222", "22222",
            "Введите шесть цифр в каждом поле кода."},
        {"wrong repeat", "pinChange", "111111", "222222", "222223", "Повторные коды не совпадают."},
        {"panic equals PIN", "panic", "111111", "111111", "111111",
            "Обычный PIN и паник-PIN должны различаться."},
        {"panic repeat", "panic", "111111", "333333", "333334", "Повторные коды не совпадают."},
        {"remove short", "pinRemove", "1234", "", "", "Введите шесть цифр в каждом поле кода."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto scene = open();
        const bool panic = std::string(c.entry) == "panic";
        if (panic)
            call(*scene, "openPanic", false);
        else
            call(*scene, "open", QString::fromLatin1(c.entry));
        fill(*scene, "pinDialogCurrentInput", c.current);
        // The removal row puts empty text into the new PIN fields, which its dialog does not show.
        // They must still exist, or the assertion in `fill` would fail.
        fill(*scene, panic ? "pinDialogPanicInput" : "pinDialogNewInput", c.next);
        fill(*scene, panic ? "pinDialogPanicRepeatInput" : "pinDialogNewRepeatInput", c.repeat);
        scene->click(scene->item("pinDialogSave"));
        EXPECT_EQ(shownText(*scene, "pinDialogError"), QString::fromUtf8(c.error));
        // A change that fails a check must not get as far as its question, and the panic row must
        // not have started its preparation either.
        EXPECT_FALSE(shown(*scene, "pinConfirmDialog"));
        EXPECT_TRUE(backend->calls.empty());
        EXPECT_EQ(backend->panicPreparations, 0);
        if (std::string(c.name) == "wrong repeat")
            scene->screenshot("pin_dialog_repeat_error");
    }
}

// Opened, a dialog gives the keyboard to its first field; narrow and wide, at the usual and the
// largest text, the change dialog and its question fit the window (pictures to look at).
TEST_F(PinDialogsScreenTest, TheFirstFieldTakesTheKeyboardAndTheDialogsFitEveryWindow)
{
    const struct
    {
        const char *name;
        QSize size;
        double textScale;
    } windows[] = {
        {"narrow", {360, 640}, 1.0},
        {"narrow_largest_text", {360, 640}, 1.3},
        {"wide_largest_text", {1280, 800}, 1.3},
    };
    for (const auto &w : windows) {
        SCOPED_TRACE(w.name);
        auto scene = open();
        scene->window().resize(w.size);
        scene->root()->setSize(w.size);
        // The root's change handler passes the scale on to `Theme`, which gives the dialog its
        // larger text. It is set before the dialog opens.
        scene->root()->setProperty("textScale", w.textScale);
        call(*scene, "open", QStringLiteral("pinChange"));
        // The focus may come some time after `open` returns, so it is waited for instead of being
        // checked at once.
        ASSERT_TRUE(spinUntil([&] {
            auto *field = scene->item("pinDialogCurrentInput");
            return field && field->hasActiveFocus();
        })) << "the first field has the keyboard";
        for (const QChar c : QStringLiteral("123456")) {
            // The event carries only the character and no key code, and it goes to the window. It
            // reaches the field only if the field already has the focus, which is what this test
            // is about.
            QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
            QCoreApplication::sendEvent(&scene->window(), &press);
        }
        scene->settleLayout();
        EXPECT_EQ(scene->item("pinDialogCurrentInput")->property("text").toString(), "123456")
            << "typed without a click";
        fill(*scene, "pinDialogNewInput", "222222");
        fill(*scene, "pinDialogNewRepeatInput", "222222");
        scene->screenshot(QStringLiteral("pin_dialog_change_") + w.name);
        scene->click(scene->item("pinDialogSave"));
        ASSERT_TRUE(shown(*scene, "pinConfirmAccept"));
        scene->screenshot(QStringLiteral("pin_dialog_confirm_") + w.name);
        for (const char *button : {"pinConfirmCancel", "pinConfirmAccept"}) {
            // The button's rectangle in window coordinates must lie wholly inside the window. At a
            // width of 360, a button reaching from 300 to 370 would fail although most of it can
            // be seen.
            const QRectF box = scene->item(button)->mapRectToScene(
                QRectF(0, 0, scene->item(button)->width(), scene->item(button)->height()));
            EXPECT_TRUE(QRectF(QPointF(), QSizeF(w.size)).contains(box)) << button;
        }
        // The handler runs only when the value changes, and a new scene starts at 1 already, so it
        // would not write the usual scale to `Theme` itself. It is put back here.
        scene->root()->setProperty("textScale", 1.0);
    }
}

// Enter in the last field shown saves, as the button does; Enter in an earlier field does not.
// Typed as a person would, with no click: Enter goes from each field to the next one shown and
// saves from the last.
TEST_F(PinDialogsScreenTest, EnterGoesFromFieldToFieldAndSavesFromTheLast)
{
    // `sent` shows how the panic entries use a change: the normal PIN goes out as both the current
    // and the new one. With 111111 and a panic PIN of 999999 the call is 111111, 111111, 999999;
    // switching the panic PIN off sends the same pair with no panic PIN.
    const struct
    {
        const char *entry; // as in the table above
        std::vector<std::pair<const char *, const char *>> fields; // in order, the last one last
        bool asksFirst; // a change asks its question before anything is sent
        FakeBackend::Call sent;
    } cases[] = {
        {"pinChange",
            {{"pinDialogCurrentInput", "111111"}, {"pinDialogNewInput", "222222"},
                {"pinDialogNewRepeatInput", "222222"}},
            true, {"change", "111111", "222222", ""}},
        {"pinRemove", {{"pinDialogCurrentInput", "111111"}}, false, {"remove", "111111", "", ""}},
        {"panic",
            {{"pinDialogCurrentInput", "111111"}, {"pinDialogPanicInput", "999999"},
                {"pinDialogPanicRepeatInput", "999999"}},
            false, {"change", "111111", "111111", "999999"}},
        {"panicOff", {{"pinDialogCurrentInput", "111111"}}, false,
            {"change", "111111", "111111", ""}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.entry);
        backend = std::make_shared<FakeBackend>();
        auto scene = open();
        const std::string entry = c.entry;
        if (entry == "panic" || entry == "panicOff")
            ASSERT_TRUE(call(*scene, "openPanic", entry == "panicOff"));
        else
            ASSERT_TRUE(call(*scene, "open", QString::fromLatin1(c.entry)));
        scene->window().requestActivate();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&scene->window()));
        for (const auto &[field, digits] : c.fields) {
            SCOPED_TRACE(field);
            // For the first field this shows that opening the dialog gave it the keyboard, for the
            // later ones that Enter in the field before moved it here.
            EXPECT_TRUE(scene->item(field)->hasActiveFocus());
            scene->keys(QString::fromLatin1(digits));
            EXPECT_EQ(scene->item(field)->property("text").toString(), QString::fromLatin1(digits));
            // This compares the pointers, not the characters. It works because `field` and
            // `back()` both read the same list, so the two are equal at its last element. A row
            // with a single field skips the block and saves with its first Enter.
            if (field != c.fields.back().first) {
                scene->press(Qt::Key_Return);
                EXPECT_TRUE(backend->calls.empty());
                EXPECT_FALSE(shown(*scene, "pinConfirmAccept"));
            }
        }
        scene->press(Qt::Key_Return);
        // Only the change of the PIN asks. The other entries must send straight from Enter, and
        // the wait below would fail if a question held them back.
        if (c.asksFirst) {
            ASSERT_TRUE(shown(*scene, "pinConfirmAccept"));
            scene->click(scene->item("pinConfirmAccept"));
        }
        ASSERT_TRUE(spinUntil([&] { return !backend->calls.empty(); }));
        // The whole list is compared, so a second call caused by the same Enter would fail as
        // well.
        EXPECT_EQ(backend->calls, std::vector<FakeBackend::Call> {c.sent});
        EXPECT_TRUE(scene->root()->property("lastDone").toBool());
    }
}

// One dialog goes through a cancelled question, three failed attempts and a success. The codes are
// entered once, at the start, so each later Save also shows that the fields kept them.
TEST_F(PinDialogsScreenTest, AChangeIsConfirmedOnceAndAWrongPinKeepsTheCodes)
{
    auto scene = open();
    call(*scene, "open", QStringLiteral("pinChange"));
    // Letters never reach a code field; a seventh digit is cut.
    scene->type(scene->item("pinDialogCurrentInput"), "1a2b3c4567");
    // The typed text holds the digits 1234567, of which the first six stay.
    EXPECT_EQ(scene->item("pinDialogCurrentInput")->property("text").toString(), "123456");
    fill(*scene, "pinDialogNewInput", "222222");
    fill(*scene, "pinDialogNewRepeatInput", "222222");

    scene->click(scene->item("pinDialogSave"));
    ASSERT_TRUE(shown(*scene, "pinConfirmAccept"));
    scene->screenshot("pin_dialog_confirm");
    // Cancel first, the action last, as in every other dialog.
    const auto left = [&](const char *name) { return scene->item(name)->mapToScene({}).x(); };
    // Positions are taken in scene coordinates, because each button's own `x` is relative to its
    // parent.
    EXPECT_LT(left("pinConfirmCancel"), left("pinConfirmAccept"));
    scene->click(scene->item("pinConfirmCancel"));
    // Cancelling the question sends nothing and leaves the dialog open. It does not count as an
    // answer either: the next Save asks again.
    EXPECT_TRUE(backend->calls.empty());
    EXPECT_TRUE(shown(*scene, "pinDialogSave"));

    backend->failure = std::make_exception_ptr(PinProtocolFailure("pinInvalid", "Неверный PIN."));
    scene->click(scene->item("pinDialogSave"));
    scene->click(scene->item("pinConfirmAccept"));
    ASSERT_EQ(backend->calls.size(), 1U);
    EXPECT_EQ(backend->calls[0], (FakeBackend::Call {"change", "123456", "222222", ""}));
    EXPECT_EQ(shownText(*scene, "pinDialogError"), "Неверный PIN.");
    // After a refused PIN the new code stays in its field, so the user can correct the current PIN
    // without entering the rest again.
    EXPECT_EQ(scene->item("pinDialogNewInput")->property("text").toString(), "222222");
    // The failure also goes to the backend's `report`, besides being shown in the dialog.
    EXPECT_EQ(backend->reports, 1);
    scene->screenshot("pin_dialog_wrong_pin");

    // The lock-out the server reports is shown as it comes; another failure gets the general text.
    backend->failure = std::make_exception_ptr(
        PinProtocolFailure("pinLocked", "Ввод PIN временно заблокирован."));
    scene->click(scene->item("pinDialogSave"));
    EXPECT_FALSE(shown(*scene, "pinConfirmAccept")); // asked once per dialog
    EXPECT_EQ(shownText(*scene, "pinDialogError"), "Ввод PIN временно заблокирован.");
    scene->screenshot("pin_dialog_locked_out");
    // A failure that is not a `PinProtocolFailure` must not show its own text: "history" is
    // replaced by the general message.
    backend->failure = std::make_exception_ptr(std::runtime_error("history"));
    scene->click(scene->item("pinDialogSave"));
    EXPECT_EQ(shownText(*scene, "pinDialogError"),
        "Не удалось сменить PIN. Повторите попытку теми же кодами.");

    backend->failure = nullptr;
    scene->click(scene->item("pinDialogSave"));
    // The wrong PIN, the lock-out, the general failure and the success make four calls, since
    // failed attempts are recorded too.
    EXPECT_EQ(backend->calls.size(), 4U);
    EXPECT_EQ(scene->root()->property("lastDone").toBool(), true);
    EXPECT_FALSE(shown(*scene, "pinDialogSave"));
}

// The first attempt fails while the backend reports a pending switch. The codes are then locked
// and only the retry stays open, so the second attempt must go out with the codes of the first.
TEST_F(PinDialogsScreenTest, APanicPinIsPreparedOnceAndLockedWhileTheServerMayHaveSwitched)
{
    auto scene = open();
    call(*scene, "openPanic", false);
    fill(*scene, "pinDialogCurrentInput", "111111");
    fill(*scene, "pinDialogPanicInput", "999999");
    fill(*scene, "pinDialogPanicRepeatInput", "999999");
    backend->failure = std::make_exception_ptr(
        PinProtocolFailure("offline", "Нет связи с сервером. Повторите эту попытку."));
    // Set together with the failure, before Save, so that the dialog finds the switch pending when
    // the attempt ends.
    backend->pendingNow = true;
    scene->click(scene->item("pinDialogSave"));
    EXPECT_EQ(backend->calls.at(0), (FakeBackend::Call {"change", "111111", "111111", "999999"}));
    EXPECT_TRUE(shown(*scene, "pinDialogPending"));
    // Different codes now might not match what the server already holds, so the fields are closed
    // while Save stays enabled for the retry.
    EXPECT_FALSE(scene->item("pinDialogPanicInput")->isEnabled());
    EXPECT_FALSE(scene->item("pinDialogCurrentInput")->isEnabled());
    EXPECT_TRUE(scene->item("pinDialogSave")->isEnabled());
    scene->screenshot("pin_dialog_pending");

    backend->failure = nullptr;
    scene->click(scene->item("pinDialogSave"));
    // Two attempts but one preparation: the retry goes on from what the first attempt prepared.
    // `pendingNow` is still true here, and the success ends the dialog all the same.
    EXPECT_EQ(backend->panicPreparations, 1);
    EXPECT_EQ(backend->calls.size(), 2U);
    EXPECT_TRUE(scene->root()->property("lastDone").toBool());
}

// Both dialogs run one after the other in one scene, over one backend, so the list shows their
// calls in order and the count of ends reaches 2.
TEST_F(PinDialogsScreenTest, RemovalAndDisablingSendTheNormalPin)
{
    auto scene = open();
    call(*scene, "open", QStringLiteral("pinRemove"));
    fill(*scene, "pinDialogCurrentInput", "111111");
    scene->click(scene->item("pinDialogSave"));
    call(*scene, "openPanic", true);
    fill(*scene, "pinDialogCurrentInput", "111111");
    scene->click(scene->item("pinDialogSave"));
    const std::vector<FakeBackend::Call> expected {
        {"remove", "111111", "", ""}, {"change", "111111", "111111", ""}};
    EXPECT_EQ(backend->calls, expected);
    EXPECT_EQ(scene->root()->property("doneCount").toInt(), 2);
}

TEST_F(PinDialogsScreenTest, ADialogTakenOffTheScreenMidwayStopsItsOperation)
{
    // Set before Save: `remove` looks at the gate when it runs and would otherwise finish at once.
    backend->gate = std::make_shared<core::session::Completion>();
    auto scene = open();
    call(*scene, "open", QStringLiteral("pinRemove"));
    fill(*scene, "pinDialogCurrentInput", "111111");
    scene->click(scene->item("pinDialogSave"));
    // The call has been recorded and now waits at the gate, so the checks below see the dialog in
    // the middle of its operation.
    ASSERT_EQ(backend->calls.size(), 1U);
    // Busy: neither button works and the codes cannot be edited.
    EXPECT_FALSE(scene->item("pinDialogCancel")->isEnabled());
    EXPECT_FALSE(scene->item("pinDialogSave")->isEnabled());
    EXPECT_FALSE(scene->item("pinDialogCurrentInput")->isEnabled());
    EXPECT_FALSE(backend->closed);

    // The frame drops the dialogs (a lock, another account): the operation is cancelled and
    // its late end reaches nobody.
    scene.reset();
    EXPECT_TRUE(backend->closed);
    // Ends the wait only after the dialog is gone. An operation that still went on and used the
    // dialog would do so here or in the event processing that follows.
    backend->gate->fire();
    QCoreApplication::processEvents();
    EXPECT_EQ(backend->calls.size(), 1U);
}

TEST_F(PinDialogsScreenTest, ASessionThatNoLongerFitsIsRefusedOnSave)
{
    auto scene = open();
    call(*scene, "open", QStringLiteral("pinRemove"));
    fill(*scene, "pinDialogCurrentInput", "111111");
    // Changed only after the dialog has opened, which proves that the session is checked again on
    // Save and not just at opening.
    backend->fits = false;
    scene->click(scene->item("pinDialogSave"));
    EXPECT_EQ(shownText(*scene, "pinDialogError"), "Повторите вход в защищённое устройство.");
    EXPECT_TRUE(backend->calls.empty());
}

// For each PIN entry exactly one of three things must happen: the dialog opens, the notice about a
// changed state appears, or the model asks for the four-digit scheme. The rows cover a protected
// session, one without a PIN, one of the four-digit scheme, one of another account and none at
// all.
TEST_F(PinDialogsScreenTest, EntriesOpenWhatTheSessionAllows)
{
    struct Case
    {
        const char *name;
        std::shared_ptr<PinSession> session;
        const char *entry;
        bool dialog;
        bool notice;
        bool legacy;
    };
    // Its account differs from `kAccount`, which the model was made for, so it must not open a
    // dialog for this account.
    auto other = std::make_shared<PinSession>("0f0e7c1e-3f59-4c1b-9a51-2f8f6d1d2c11", std::nullopt,
        core::SecretBytes::random(32), nullptr, std::nullopt, false);
    // It belongs to the right account but has no envelope identity and carries a value in the
    // second argument, which the protected sessions leave empty.
    auto legacy = std::make_shared<PinSession>(kAccount, core::SecretBytes::random(32),
        core::SecretBytes::random(32), nullptr, std::nullopt, false);
    const Case cases[] = {
        {"change on a protected device", protectedSession(), "pinChange", true, false, false},
        {"set-up on a protected device", protectedSession(), "pinSetup", false, true, false},
        {"removal without PIN", protectedSession(true), "pinRemove", false, true, false},
        {"set-up without PIN", protectedSession(true), "pinSetup", true, false, false},
        {"four-digit scheme", legacy, "pinChange", false, false, true},
        {"another account", other, "pinRemove", false, false, true},
        {"no session", nullptr, "pinSetup", false, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        session = c.session;
        auto scene = open();
        // The spy comes after `open()`, because that is where the model it listens to is made.
        QSignalSpy legacyAsked(model.get(), &PinSettingsModel::legacyRequested);
        // True means that the entry belongs to the PIN, not that a dialog opened: the rows with a
        // notice or a request for the old scheme return true as well.
        EXPECT_TRUE(call(*scene, "open", QString::fromLatin1(c.entry)));
        EXPECT_EQ(shown(*scene, "pinDialogSave"), c.dialog);
        EXPECT_EQ(shown(*scene, "pinStateChangedText"), c.notice);
        EXPECT_EQ(legacyAsked.size(), c.legacy ? 1 : 0);
        if (c.notice) {
            EXPECT_EQ(shownText(*scene, "pinStateChangedText"),
                "Состояние защиты изменилось. Повторите вход на этом устройстве.");
            if (std::string(c.name) == "set-up on a protected device")
                scene->screenshot("pin_dialog_state_changed");
            scene->click(scene->item("pinStateChangedClose"));
            EXPECT_FALSE(shown(*scene, "pinStateChangedText"));
        }
    }
    // Other pages are not the PIN's.
    auto scene = open();
    // False tells the caller that the PIN dialogs did not take this entry.
    EXPECT_FALSE(call(*scene, "open", QStringLiteral("devices")));

    // The panic dialogs open only on a valid protected session, without a word otherwise.
    for (const auto &s : {protectedSession(true), legacy, std::shared_ptr<PinSession> {}}) {
        session = s;
        auto panicScene = open();
        EXPECT_FALSE(call(*panicScene, "openPanic", false));
        EXPECT_FALSE(shown(*panicScene, "pinDialogSave"));
        EXPECT_FALSE(shown(*panicScene, "pinStateChangedText"));
    }
}

// The page offers what the session can do: panic PIN entries on a protected device, setting a PIN
// where there is none, and signing in again once the session has ended. The entry for the
// recipients is always shown, and only an ended session disables it.
TEST_F(PinDialogsScreenTest, ThePanicPageFollowsTheSession)
{
    struct Case
    {
        const char *name;
        std::shared_ptr<PinSession> session;
        bool recipients;
        bool configure;
        bool setPin;
        bool signInAgain;
        const char *screenshot;
    };
    auto ended = protectedSession();
    // Disposed before the page opens, so the page has to find a session that is present but over,
    // which is not the same as having none.
    ended->dispose();
    const Case cases[] = {
        {"protected", protectedSession(), true, true, false, false, "panic_pin_page"},
        {"without PIN", protectedSession(true), true, false, true, false,
            "panic_pin_page_without_pin"},
        {"ended session", ended, false, false, false, true, "panic_pin_page_signed_out"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        session = c.session;
        auto scene = open(true);
        EXPECT_EQ(shownText(*scene, "panicPinIntro"),
            "Паник-PIN открывает приложение и незаметно отправляет тревогу выбранным контактам.");
        ASSERT_TRUE(shown(*scene, "panicRecipients"));
        EXPECT_EQ(scene->item("panicRecipients")->isEnabled(), c.recipients);
        EXPECT_EQ(shown(*scene, "panicConfigure"), c.configure);
        EXPECT_EQ(shown(*scene, "panicDisable"), c.configure);
        EXPECT_EQ(shown(*scene, "panicSetPin"), c.setPin);
        EXPECT_EQ(shown(*scene, "panicSignInAgain"), c.signInAgain);
        scene->screenshot(c.screenshot);
        if (c.configure) {
            scene->click(scene->item("panicConfigure"));
            // The page's entry must lead to a dialog with the panic fields, not merely be visible.
            EXPECT_TRUE(shown(*scene, "pinDialogPanic"));
        }
        if (c.setPin) {
            scene->click(scene->item("panicSetPin"));
            EXPECT_TRUE(shown(*scene, "pinDialogNew"));
            // The set-up dialog asks for no current PIN, which tells it apart from the change
            // dialog, where the new fields are shown too.
            EXPECT_FALSE(shown(*scene, "pinDialogCurrent"));
        }
    }
}

// The panic page works from the keyboard: Tab reaches the arrow and every entry shown, each with
// its ring, and Enter opens an entry; a dialog an entry opened and Escape closed gives the
// keyboard back to that entry; Escape on the page itself goes back as the arrow does.
TEST_F(PinDialogsScreenTest, ThePanicPageWorksFromTheKeyboard)
{
    auto scene = open(true);
    scene->window().requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&scene->window()));
    auto *page = scene->item("panicPinPage");
    ASSERT_TRUE(page);
    // The page's signals are reached by name, as the item is known here only as a general
    // `QQuickItem`.
    QSignalSpy back(page, SIGNAL(backRequested()));
    QSignalSpy recipients(page, SIGNAL(recipientsRequested()));
    // A missing item, an item without a ring and a hidden ring all give false, so one check covers
    // them.
    const auto ringed = [](QQuickItem *item) {
        auto *ring = item ? item->findChild<QQuickItem *>(QStringLiteral("focusRing")) : nullptr;
        return ring && ring->isVisible();
    };

    std::vector<std::pair<QString, bool>> stops;
    // Tab goes round until the first stop comes up again. With four stops the fifth Tab is back at
    // the arrow and ends the loop; the limit of 8 ends it if the focus does not return there.
    for (int i = 0; i < 8; ++i) {
        scene->press(Qt::Key_Tab);
        auto *focused = scene->window().activeFocusItem();
        if (!focused || (!stops.empty() && stops.front().first == focused->objectName()))
            break;
        stops.emplace_back(focused->objectName(), ringed(focused));
    }
    const std::vector<std::pair<QString, bool>> expected {{"panicPinBack", true},
        {"panicRecipients", true}, {"panicConfigure", true}, {"panicDisable", true}};
    EXPECT_EQ(stops, expected);
    // The reason matters: the focus is given as if by Tab, so that the picture shows the entry as
    // a keyboard user sees it. The entry also receives the Enter pressed further down.
    scene->item("panicRecipients")->forceActiveFocus(Qt::TabFocusReason);
    scene->screenshot("panic_pin_page_keyboard");
    for (const auto &[size, scale, name] : {std::tuple {QSize(360, 640), 1.3, "narrow_largest"},
             std::tuple {QSize(1100, 720), 1.0, "wide"}}) {
        scene->window().resize(size);
        scene->root()->setSize(size);
        scene->root()->setProperty("textScale", scale);
        scene->screenshot(QStringLiteral("panic_pin_page_keyboard_") + QLatin1String(name));
    }
    scene->root()->setProperty("textScale", 1.0);
    // Pressed after the window and text size have changed, so it also shows that the focus stayed
    // on the recipients.
    scene->press(Qt::Key_Return);
    EXPECT_EQ(recipients.size(), 1);

    for (const char *name : {"panicConfigure", "panicDisable"}) {
        SCOPED_TRACE(name);
        auto *entry = scene->item(name);
        entry->forceActiveFocus(Qt::TabFocusReason);
        scene->press(Qt::Key_Return);
        QObject *dialog = nullptr;
        // The dialog is looked up again on each try, since it may not exist yet when Enter has
        // just been pressed. Escape is sent only once it is fully open.
        ASSERT_TRUE(spinUntil([&] {
            dialog = scene->root()->findChild<QObject *>(QStringLiteral("pinDialog"));
            return dialog && dialog->property("opened").toBool();
        }));
        scene->press(Qt::Key_Escape);
        ASSERT_TRUE(spinUntil([&] { return !shown(*scene, "pinDialogSave"); }));
        // The keyboard must return to the very entry that opened the dialog, with its ring, so
        // that the next Tab goes on from there.
        EXPECT_TRUE(spinUntil([&] { return entry->hasActiveFocus(); }));
        EXPECT_TRUE(ringed(entry));
        // Escape must close the dialog only. If it reached the page as well, closing a dialog
        // would also leave the page.
        EXPECT_EQ(back.size(), 0) << "the dialog took Escape";
    }
    // With no dialog open and the focus back on an entry, the same key now belongs to the page and
    // asks to go back exactly once.
    scene->press(Qt::Key_Escape);
    EXPECT_EQ(back.size(), 1);
}

} // namespace
