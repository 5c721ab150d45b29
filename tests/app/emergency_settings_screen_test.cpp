// The alert settings screen over an editor the test answers for: opening with the normal PIN,
// choosing recipients in the picker, the PIN dialog before a save (which warns that a panic PIN
// sends a real alert), the failures a save meets, and leaving when the session goes.
// Screenshots at a narrow and a wide window and at the largest text size.
#include "core/session/pin_protocol_failure.h"
#include "features/emergency/domain/emergency_settings_failure.h"
#include "features/emergency/presentation/emergency_settings_screen_model.h"
#include "qml_scene.h"
#include "qml_warnings.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>

namespace {

using app_testing::QmlScene;
using emergency::EmergencyEditorContact;
using emergency::EmergencyInstruction;
using emergency::EmergencyRecipientPickerModel;
using emergency::EmergencySettingsScreenModel;
using emergency::EmergencySettingsView;
using emergency::EmergencyTarget;
using Readiness = emergency::EmergencyRecipientReadiness;

// Drives the alert settings screen both through its QML and by calling its model, over a fake
// editor that keeps settings in memory. The model obtains the editor from an asynchronous factory,
// confirms a PIN with it, loads contacts and settings, and later saves the chosen recipients. The
// fake logs the calls in order, so a test can tell a save from a retry, and it can be set to ask
// for a PIN again or to fail a save. The last test needs no scene and checks the search and the
// empty texts of the recipient picker on its own.
const QByteArray kScene = R"(
import QtQuick
import QtQuick.Controls
import Vesk.Presentation
import App.Emergency
Item {
    required property EmergencySettingsScreenModel screenModel
    property real scale: 1
    Component.onCompleted: Theme.textScale = scale
    EmergencySettingsScreen { anchors.fill: parent; screenModel: parent.screenModel }
})";

const std::string kConsent = "22222222-3333-4444-8555-666666666666";
const QString kAnna = "1a2b3c4d-5e6f-4a0b-9c1d-2e3f4a5b6c7d";
const QString kBoris = "2b3c4d5e-6f7a-4b8c-9d0e-1f2a3b4c5d6e";
const QString kVera = "3c4d5e6f-7a8b-4c9d-8e0f-2a3b4c5d6e7f";
const QString kGone = "4d5e6f7a-8b9c-4d0e-8f1a-3b4c5d6e7f8a";
// Never put in the editor's contact list. A saved instruction for this id stands for a recipient
// who is no longer a contact.
const QString kRemoved = "5e6f7a8b-9c0d-4e1f-8a2b-4c5d6e7f8a9b";

// Builds a contact whose target agrees with its readiness. All of them share one consent id, and
// they can be messaged unless the last argument says otherwise.
EmergencyEditorContact contact(const QString &id, const QString &nick, std::optional<QString> name,
    Readiness readiness, bool canMessage = true)
{
    EmergencyEditorContact c;
    c.id = id;
    c.nickname = nick;
    c.displayName = std::move(name);
    c.canMessage = canMessage;
    c.consentId = QString::fromStdString(kConsent);
    c.readiness = readiness;
    // Only these two states get a target, which is what makes a contact choosable. A depleted
    // contact can still be selected, while one waiting for trust cannot.
    if (readiness == Readiness::Confirmed || readiness == Readiness::Depleted)
        c.target = EmergencyTarget(id.toStdString(), kConsent, 1);
    return c;
}

// An editor in memory. The flags decide how it answers, and the test changes them between steps;
// calls and saved are what it checks afterwards.
struct FakeEditor final : emergency::EmergencySettingsEditorGateway
{
    QCoro::Task<EmergencySettingsView> prepare(bool resolve) override
    {
        // The two forms are logged under different names, so a test can see whether the model
        // asked to resolve an earlier change.
        calls.push_back(resolve ? "prepare(continue)" : "prepare");
        auto answer = view;
        co_return answer;
    }
    QCoro::Task<void> confirmNormal(QString pin) override
    {
        calls.push_back("confirm(" + pin.toStdString() + ")");
        // An empty PIN is refused only while a confirmation is due. Any other PIN is accepted,
        // which lets a test use different digits for opening and for saving.
        if (pin.isEmpty() && confirmation)
            throw core::session::PinProtocolFailure("invalidInput", "Введите шесть цифр PIN.");
        // One success covers the saves that follow, until a test sets the flag again to imitate an
        // expired confirmation.
        confirmation = false;
        co_return;
    }
    bool confirmationRequired() const override { return confirmation; }
    QCoro::Task<std::vector<EmergencyEditorContact>> contacts() override
    {
        auto answer = list;
        co_return answer;
    }
    QCoro::Task<EmergencySettingsView> load() override
    {
        calls.push_back("load");
        auto answer = view;
        co_return answer;
    }
    QCoro::Task<EmergencySettingsView> save(
        std::int64_t expected, std::vector<EmergencyInstruction> instructions) override
    {
        // The expected revision is logged and not compared with the current one, so this fake
        // never reports a conflict.
        calls.push_back("save(" + std::to_string(expected) + ")");
        // Kept before a failure is thrown, so a non-empty value shows that a save was attempted,
        // not that it succeeded.
        saved = instructions;
        if (failure) {
            // After a network failure the outcome is unknown, so the change stays pending. Other
            // failures leave nothing to confirm.
            if (failure->network())
                isPending = true;
            // Taking the failure out as it is thrown makes it fail one save only; the next one
            // succeeds unless the test sets it again.
            throw *std::exchange(failure, std::nullopt);
        }
        // The new revision is one above the expected one: a save against revision 1 leaves
        // revision 2.
        view = {expected + 1, instructions};
        auto answer = view;
        co_return answer;
    }
    QCoro::Task<EmergencySettingsView> retryPending() override
    {
        calls.push_back("retry");
        isPending = false;
        // Confirming the pending change counts as one more revision. The instructions in the view
        // stay as they were.
        view.revision += 1;
        auto answer = view;
        co_return answer;
    }
    bool pending() const override { return isPending; }
    void close() override { closed = true; }

    EmergencySettingsView view;
    std::vector<EmergencyEditorContact> list;
    std::vector<std::string> calls;
    std::vector<EmergencyInstruction> saved;
    std::optional<emergency::EmergencySettingsFailure> failure;
    bool confirmation = true;
    bool isPending = false;
    bool closed = false;
};

// Gives each test a new editor, a model over it and a watch on QML warnings. The scene is made by
// the test itself, which can first change the editor or replace the model.
struct EmergencySettingsScreenTest : ::testing::Test
{
    EmergencySettingsScreenTest()
    {
        // One contact for each readiness used here. The last also cannot be messaged, so the
        // picker has to leave it out.
        editor->list
            = {contact(kAnna, "anna", QStringLiteral("Анна <b>Ёлкина</b>"), Readiness::Confirmed),
                contact(kBoris, "boris", std::nullopt, Readiness::Depleted),
                contact(kVera, "vera", QStringLiteral("Вера Павлова"), Readiness::WaitingForTrust),
                contact(kGone, "gone", std::nullopt, Readiness::Unavailable, false)};
    }

    std::unique_ptr<QmlScene> scene(QSize size = {480, 760}, qreal scale = 1)
    {
        return std::make_unique<QmlScene>(kScene, size,
            QVariantMap {{"screenModel", QVariant::fromValue(model.get())}, {"scale", scale}});
    }

    QString text(QmlScene &s, const char *name)
    {
        auto *item = s.item(name);
        // A missing item gives a marker and not an empty string, because an empty text is a valid
        // value for some items.
        return item ? item->property("text").toString() : QString("<missing>");
    }

    // Answers for items and popups alike. The layout is settled first, so a change made just
    // before the call is taken into account.
    bool shown(QmlScene &s, const char *name)
    {
        s.settleLayout();
        if (auto *item = s.item(name))
            return item->isVisible();
        // Dialogs are popups, not items.
        auto *popup = s.root()->findChild<QObject *>(QString::fromLatin1(name));
        // A popup counts as shown once it has fully opened, so one still in its enter transition
        // gives false.
        return popup && popup->property("opened").toBool();
    }

    // Opens the settings as a user does, by typing the PIN and clicking. It needs a model that has
    // not been opened yet, because the PIN field is hidden afterwards.
    void open(QmlScene &s)
    {
        s.type(s.item("emergencyPinField"), "123456");
        s.click(s.item("emergencyOpen"));
        QTRY_VERIFY_WITH_TIMEOUT(model->opened(), 2000);
    }

    testing_support::QmlWarnings warnings;
    // The test keeps its own reference, so the calls and flags can still be read after the model
    // has closed the editor.
    std::shared_ptr<FakeEditor> editor = std::make_shared<FakeEditor>();
    // Read through the lambda below whenever the model asks, so setting it to false ends the
    // session for a model that already exists.
    bool current = true;
    std::unique_ptr<EmergencySettingsScreenModel> model
        = std::make_unique<EmergencySettingsScreenModel>(
            [this]() -> QCoro::Task<std::shared_ptr<emergency::EmergencySettingsEditorGateway>> {
                // Every call hands out the same editor, so a second model finds the state the
                // first one left.
                std::shared_ptr<emergency::EmergencySettingsEditorGateway> made = editor;
                co_return made;
            },
            [this] { return current; }, true);
};

TEST_F(EmergencySettingsScreenTest, OpensWithThePinChoosesRecipientsAndSavesAfterTheDialog)
{
    // The testers check the models on every change they signal, and in Fatal mode an inconsistent
    // change aborts the run. They are attached before the first change so that none is missed.
    QAbstractItemModelTester tester(
        model->recipients(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    QAbstractItemModelTester pickerTester(
        model->picker(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    auto s = scene();
    EXPECT_TRUE(shown(*s, "emergencyPinField"));
    EXPECT_TRUE(spinUntil([&] { return s->item("emergencyPinField")->hasActiveFocus(); }))
        << "the keyboard starts in the PIN field";
    s->screenshot("emergency_settings_closed");
    open(*s);
    // The PIN is confirmed before the settings are prepared, and the plain form of prepare shows
    // that no earlier change was being resolved.
    EXPECT_EQ(editor->calls, (std::vector<std::string> {"confirm(123456)", "prepare"}));
    EXPECT_TRUE(shown(*s, "emergencyNoRecipients"));
    EXPECT_FALSE(shown(*s, "emergencyPinField"));

    model->openPicker();
    EXPECT_TRUE(shown(*s, "emergencyPicker"));
    // Only contacts that can be messaged; markup in a name stays text.
    EXPECT_EQ(model->picker()->rowCount(), 3);
    s->screenshot("emergency_settings_picker");
    // The avatars draw the same initials as every other screen: of the name, else the nickname.
    const auto initials = [&](const QString &row) {
        // The avatar is searched for inside its row, as all rows name it alike. A missing row or
        // avatar gives an empty string, which matches no expected initials.
        const auto *item = s->item(row.toUtf8().constData());
        const auto *text = item ? item->findChild<QQuickItem *>("avatarInitials") : nullptr;
        return text ? text->property("text").toString() : QString();
    };
    // Two words give two letters: "Вера Павлова" becomes "ВП". The next contact has no display
    // name, so the nickname "boris" gives a single "B".
    EXPECT_EQ(initials("pick-recipient-" + kVera), "ВП");
    EXPECT_EQ(initials("pick-recipient-" + kBoris), "B");
    s->click(s->item(("pick-recipient-" + kVera.toStdString()).c_str()));
    EXPECT_TRUE(model->pickerOpen()); // not choosable: the row is disabled
    s->click(s->item(("pick-recipient-" + kAnna.toStdString()).c_str()));
    QTRY_VERIFY_WITH_TIMEOUT(!model->pickerOpen(), 1000);
    model->openPicker();
    // Picked through the model this time. Boris is depleted but has a target, so he is accepted,
    // and his readiness text says what he still has to do.
    model->pick(kBoris);
    ASSERT_EQ(model->recipients()->rowCount(), 2);
    // The second word of the name starts with "<", so the initials show that the markup is treated
    // as ordinary characters.
    EXPECT_EQ(initials("recipient-" + kAnna), "А<");
    EXPECT_EQ(text(*s, ("recipientTitle-" + kAnna.toStdString()).c_str()), "Анна <b>Ёлкина</b>");
    EXPECT_EQ(text(*s, ("recipientReadiness-" + kBoris.toStdString()).c_str()),
        "Контакту нужно открыть приложение для подготовки новых тревог");
    // Only Anna gets a text. Boris keeps an empty instruction, which is valid and is saved as such
    // further down.
    s->type(s->item(("instruction-" + kAnna.toStdString()).c_str()), "Позвони маме");

    // Once the confirmation of the opening has expired, a save asks for the normal PIN and warns
    // what the panic PIN does there.
    editor->confirmation = true;
    s->click(s->item("emergencySave"));
    EXPECT_TRUE(model->confirming());
    EXPECT_TRUE(shown(*s, "confirmEmergencyPinDialog"));
    EXPECT_TRUE(text(*s, "confirmEmergencyPinWarning").contains("настоящую тревогу"));
    // With no PIN typed yet there is nothing to confirm.
    EXPECT_FALSE(s->item("confirmEmergencyPinConfirm")->isEnabled());
    s->screenshot("emergency_settings_confirm");
    s->click(s->item("confirmEmergencyPinCancel"));
    QTRY_VERIFY_WITH_TIMEOUT(!model->confirming(), 1000);
    // Cancelling must stop the save before it reaches the editor, and it is not reported as an
    // error.
    EXPECT_TRUE(editor->saved.empty());
    EXPECT_TRUE(model->errorText().isEmpty());

    s->click(s->item("emergencySave"));
    s->type(s->item("confirmEmergencyPinField"), "654321");
    s->click(s->item("confirmEmergencyPinConfirm"));
    QTRY_COMPARE_WITH_TIMEOUT(model->noticeText(), QStringLiteral("Настройки сохранены."), 2000);
    ASSERT_EQ(editor->saved.size(), 2u);
    // The instructions arrive in the order in which the recipients were chosen, each with its own
    // text.
    EXPECT_EQ(QString::fromStdString(editor->saved[0].target().recipientId()), kAnna);
    EXPECT_EQ(editor->saved[0].text(), "Позвони маме");
    EXPECT_EQ(QString::fromStdString(editor->saved[1].target().recipientId()), kBoris);
    EXPECT_EQ(editor->saved[1].text(), "");
    s->screenshot("emergency_settings_saved");
    // Checked at the end, so it covers the whole run, including the dialogs that were opened and
    // closed.
    EXPECT_TRUE(warnings.messages().isEmpty()) << warnings.messages().join('\n').toStdString();
}

// Typed with no click: Enter in the page's PIN field opens the settings, and Enter in the
// dialog's PIN field confirms the save.
TEST_F(EmergencySettingsScreenTest, EnterInEachPinFieldGoesOn)
{
    auto s = scene();
    s->window().requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&s->window()));
    // The keys go to whatever has the focus, so typing must not start before the field has it.
    ASSERT_TRUE(spinUntil([&] { return s->item("emergencyPinField")->hasActiveFocus(); }));
    s->keys("123456");
    s->press(Qt::Key_Return);
    // Asserted here, not with QTRY_*: a QtTest failure does not fail a googletest test.
    ASSERT_TRUE(spinUntil([&] { return model->opened(); }));
    EXPECT_EQ(editor->calls, (std::vector<std::string> {"confirm(123456)", "prepare"}));

    model->openPicker();
    model->pick(kAnna);
    // Opening has just satisfied the fake's confirmation. Without this line the save would go
    // straight through and no dialog would appear.
    editor->confirmation = true;
    s->click(s->item("emergencySave"));
    ASSERT_TRUE(shown(*s, "confirmEmergencyPinDialog"));
    ASSERT_TRUE(spinUntil([&] { return s->item("confirmEmergencyPinField")->hasActiveFocus(); }));
    s->keys("654321");
    s->press(Qt::Key_Return);
    ASSERT_TRUE(
        spinUntil([&] { return model->noticeText() == QStringLiteral("Настройки сохранены."); }));
    EXPECT_EQ(editor->saved.size(), 1u);
}

// With no click: Tab reaches a contact's "+" in the picker and Enter adds them; in an instruction
// Tab moves on and Ctrl+Enter saves; Escape closes the picker first, the keyboard back on the
// button that opened it, and then goes back.
TEST_F(EmergencySettingsScreenTest, TheKeyboardAddsARecipientSavesAndGoesBack)
{
    auto s = scene();
    s->window().requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&s->window()));
    // The spy is set on the screen inside the scene, because the root is a plain Item that wraps
    // it and has no such signal.
    QSignalSpy back(s->item("emergencySettingsScreen"), SIGNAL(backRequested()));
    ASSERT_TRUE(spinUntil([&] { return s->item("emergencyPinField")->hasActiveFocus(); }));
    s->keys("123456");
    s->press(Qt::Key_Return);
    ASSERT_TRUE(spinUntil([&] { return model->opened(); }));

    model->openPicker();
    ASSERT_TRUE(shown(*s, "emergencyPicker"));
    ASSERT_TRUE(spinUntil([&] { return s->item("emergencyPickerSearch")->hasActiveFocus(); }));
    const auto focusedName = [&] {
        auto *item = s->window().activeFocusItem();
        return item ? item->objectName() : QString();
    };
    // The prefix is matched and not a whole name, so the test does not depend on which contact
    // comes first. Six presses bound the search.
    for (int tab = 0; tab < 6 && !focusedName().startsWith("pick-recipient-add-"); ++tab)
        s->press(Qt::Key_Tab);
    const QString add = focusedName();
    ASSERT_TRUE(add.startsWith("pick-recipient-add-")) << add.toStdString();
    s->press(Qt::Key_Return);
    ASSERT_TRUE(spinUntil([&] { return !model->pickerOpen(); }));
    ASSERT_EQ(model->recipients()->rowCount(), 1);
    // The rest of the button's name after the prefix is the recipient's id, which must turn up as
    // the first row of the selection.
    const QString id = add.mid(QStringLiteral("pick-recipient-add-").size());
    EXPECT_EQ(model->recipients()
                  ->index(0)
                  .data(emergency::EmergencyRecipientListModel::RecipientIdRole)
                  .toString(),
        id);

    auto *instruction = s->item(("instruction-" + id.toStdString()).c_str());
    ASSERT_TRUE(instruction);
    s->type(instruction, "Позвони");
    // Tab has to move the focus and leave no tab character in the instruction, so both the focus
    // and the text are checked.
    s->press(Qt::Key_Tab);
    EXPECT_FALSE(instruction->hasActiveFocus());
    EXPECT_EQ(instruction->property("text").toString(), QStringLiteral("Позвони"));
    s->click(instruction);
    // The instruction has the focus again after the click. The PIN confirmed on opening still
    // holds in the fake, so the save runs without a dialog.
    QTest::keyClick(&s->window(), Qt::Key_Return, Qt::ControlModifier);
    ASSERT_TRUE(
        spinUntil([&] { return model->noticeText() == QStringLiteral("Настройки сохранены."); }));
    ASSERT_EQ(editor->saved.size(), 1u);
    EXPECT_EQ(editor->saved[0].text(), "Позвони");

    // Opened from its button with the keyboard, the picker closed with Escape gives the keyboard
    // back to the button; the next Escape goes back.
    auto *addButton = s->item("emergencyAdd");
    // The focus is given with the reason Tab would use, so the button is opened from the keyboard
    // as in real use.
    addButton->forceActiveFocus(Qt::TabFocusReason);
    s->press(Qt::Key_Return);
    ASSERT_TRUE(shown(*s, "emergencyPicker"));
    s->press(Qt::Key_Escape);
    ASSERT_TRUE(spinUntil([&] { return !model->pickerOpen(); }));
    EXPECT_TRUE(spinUntil([&] { return addButton->hasActiveFocus(); }))
        << focusedName().toStdString();
    // The first Escape must be used up by the picker. Only the second one, with the picker closed,
    // leaves the screen.
    EXPECT_EQ(back.size(), 0);
    s->press(Qt::Key_Escape);
    EXPECT_EQ(back.size(), 1);
    EXPECT_TRUE(warnings.messages().isEmpty()) << warnings.messages().join('\n').toStdString();
}

TEST_F(EmergencySettingsScreenTest, ASaveThatCannotSucceedKeepsTheSelectionAndSaysWhy)
{
    // Lets the saves below run without the PIN dialog, which other tests cover.
    editor->confirmation = false;
    auto s = scene();
    open(*s);
    // One unit above the limit of 8000 named in the expected message.
    const auto longText = QString(8001, QChar('a'));
    struct Case
    {
        const char *why;
        QString recipient;
        QString instruction;
        std::optional<emergency::EmergencySettingsFailure> failure;
        QString message;
        bool pending;
    };
    // The lost answer has to come last: it leaves a pending change, which locks the selection and
    // would spoil a case after it.
    const std::vector<Case> cases {
        {"an instruction of 8001 units", kAnna, longText, std::nullopt,
            "Инструкция должна содержать не более 8000 символов UTF-16. Текст не обрезан.", false},
        {"a lost answer", kAnna, "x",
            emergency::EmergencySettingsFailure(
                "Нет связи с сервером.", emergency::EmergencySettingsFailure::kNetwork),
            "Нет связи с сервером.", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        model->openPicker();
        model->pick(c.recipient);
        model->setInstruction(c.recipient, c.instruction);
        // The first case sets no failure, and the fake would accept the text, so its error has to
        // arise before the fake's save is reached.
        editor->failure = c.failure;
        model->save();
        QTRY_COMPARE_WITH_TIMEOUT(model->errorText(), c.message, 2000);
        EXPECT_EQ(model->pending(), c.pending);
        // The recipient survives both failures. Picking Anna again in the second pass adds no
        // second row either.
        EXPECT_EQ(model->recipients()->rowCount(), 1);
    }
    // The lost answer locks the selection until the same change is confirmed.
    EXPECT_EQ(text(*s, "emergencySave"), "Подтвердить сохранение");
    EXPECT_TRUE(shown(*s, "emergencyPendingText"));
    EXPECT_FALSE(s->item("emergencyAdd")->isEnabled());
    s->screenshot("emergency_settings_pending");
    // The same call now confirms the pending change: the log ends with "retry" and not with
    // another save.
    model->save();
    QTRY_COMPARE_WITH_TIMEOUT(model->noticeText(), QStringLiteral("Настройки сохранены."), 2000);
    EXPECT_EQ(editor->calls.back(), "retry");

    // A recipient whose key is no longer confirmed cannot be saved.
    auto lost = editor->list;
    // The contact loses its target while still selected, as happens when trust in its keys is
    // gone. The reload has to notice this, and the save after it must refuse.
    lost[0].target.reset();
    lost[0].readiness = Readiness::WaitingForTrust;
    editor->list = lost;
    model->reload();
    // The reload runs asynchronously, so saving before it ends could still see the old target.
    QTRY_VERIFY_WITH_TIMEOUT(!model->busy(), 2000);
    model->save();
    QTRY_COMPARE_WITH_TIMEOUT(model->errorText(),
        QStringLiteral("У выбранного получателя не подтверждены ключи. Обновите список или "
                       "исключите его."),
        2000);
    EXPECT_TRUE(warnings.messages().isEmpty()) << warnings.messages().join('\n').toStdString();
}

TEST_F(EmergencySettingsScreenTest, LooksRightNarrowWideAndAtTheLargestText)
{
    // Starts from saved settings instead of an empty selection. One recipient has a long
    // instruction, to test wrapping, and the other is missing from the contact list.
    editor->view = {1,
        {EmergencyInstruction(EmergencyTarget(kAnna.toStdString(), kConsent, 1),
             "Если я не отвечаю, позвони в 112 и приезжай ко мне домой как можно скорее."),
            EmergencyInstruction(EmergencyTarget(kRemoved.toStdString(), kConsent, 1), "")}};
    const struct
    {
        const char *name;
        QSize size;
        qreal scale;
    } cases[] = {{"emergency_settings_narrow", {360, 760}, 1},
        {"emergency_settings_wide", {1100, 760}, 1},
        {"emergency_settings_large_text", {480, 900}, 1.3}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each size needs a model that is not opened yet, since open() types into the PIN field.
        // The scene of the previous pass is already destroyed here, so nothing still points to the
        // model being replaced.
        model = std::make_unique<EmergencySettingsScreenModel>(
            [this]() -> QCoro::Task<std::shared_ptr<emergency::EmergencySettingsEditorGateway>> {
                std::shared_ptr<emergency::EmergencySettingsEditorGateway> made = editor;
                co_return made;
            },
            [this] { return current; }, true);
        auto s = scene(c.size, c.scale);
        open(*s);
        EXPECT_EQ(text(*s, ("recipientTitle-" + kRemoved.toStdString()).c_str()),
            "Контакт больше недоступен");
        // Nothing leaves the window on the right.
        auto *save = s->item("emergencySave");
        // The right edge of the button in window coordinates must not pass the window's width, for
        // example 360 in the narrow case.
        EXPECT_LE(save->mapToScene(QPointF(save->width(), 0)).x(), c.size.width());
        s->screenshot(c.name);
    }
    EXPECT_TRUE(warnings.messages().isEmpty()) << warnings.messages().join('\n').toStdString();
}

TEST_F(EmergencySettingsScreenTest, ASessionThatGoesClosesTheEditorAndWipesWhatWasTyped)
{
    auto s = scene();
    open(*s);
    model->openPicker();
    model->pick(kAnna);
    model->setInstruction(kAnna, "секрет");
    // The signal belongs to a C++ class, so it is named by a member pointer and checked by the
    // compiler.
    QSignalSpy leave(model.get(), &EmergencySettingsScreenModel::leaveRequested);
    // The session is gone before the model is closed. The close must then ask the screen to leave
    // once, close the editor and empty the selection with the text typed into it.
    current = false;
    model->close();
    EXPECT_EQ(leave.count(), 1);
    EXPECT_TRUE(editor->closed);
    EXPECT_EQ(model->recipients()->rowCount(), 0);
    // With the session gone a new opening must not start, so the model does not become busy.
    model->open("123456", false);
    EXPECT_FALSE(model->busy());
}

TEST(EmergencyRecipientPickerModel, FindsContactsByEveryWordIgnoringCaseYoAndTheAtSign)
{
    EmergencyRecipientPickerModel picker;
    QAbstractItemModelTester tester(&picker, QAbstractItemModelTester::FailureReportingMode::Fatal);
    // The second argument lists the ids already chosen, none at first. The contact that cannot be
    // messaged is given as well, to show that no search finds it.
    picker.setSource({contact(kAnna, "anna_e", QStringLiteral("Анна Ёлкина"), Readiness::Confirmed),
                         contact(kBoris, "boris", std::nullopt, Readiness::Depleted),
                         contact(kVera, "vera", QStringLiteral("Вера"), Readiness::Unavailable),
                         contact(kGone, "gone", std::nullopt, Readiness::Confirmed, false)},
        {});
    const auto titles = [&] {
        QStringList out;
        for (int i = 0; i < picker.rowCount(); ++i)
            out << picker.data(picker.index(i), EmergencyRecipientPickerModel::TitleRole)
                       .toString();
        return out;
    };
    // Words are split at spaces and must all match, in the name or the nickname. "@anna_e анна"
    // finds Anna by one of each, with the "@" dropped, and "ЕЛКИНА" finds "Ёлкина". "вера борис"
    // finds nobody, as no single contact has both words.
    const struct
    {
        const char *search;
        QStringList titles;
    } cases[] = {
        {"", {"boris", "Анна Ёлкина", "Вера"}},
        {"ЕЛКИНА", {"Анна Ёлкина"}},
        {"  @anna_e   анна ", {"Анна Ёлкина"}},
        {"@boris", {"boris"}},
        {"gone", {}},
        {"вера борис", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.search);
        picker.setSearch(QString::fromUtf8(c.search));
        EXPECT_EQ(titles(), c.titles);
    }
    // The last search of the loop is still set and matches nothing, so the text blames the search
    // and not the contact list.
    EXPECT_EQ(picker.emptyText(), "Контакты не найдены.");
    // Brings back the full order, in which row 0 is boris and row 1 is Anna. A depleted contact
    // shows its readiness in the subtitle, a confirmed one its nickname.
    picker.setSearch({});
    EXPECT_EQ(picker.data(picker.index(0), EmergencyRecipientPickerModel::SubtitleRole).toString(),
        "Контакту нужно открыть приложение для подготовки новых тревог");
    // The nickname as it is, under a display name.
    EXPECT_EQ(picker.data(picker.index(1), EmergencyRecipientPickerModel::SubtitleRole).toString(),
        "anna_e");

    // Two lists that are empty for different reasons: here the only contact is already chosen, and
    // in the next one the only contact cannot be messaged. The text must tell them apart.
    picker.setSource({contact(kAnna, "a", std::nullopt, Readiness::Confirmed)}, {kAnna});
    EXPECT_EQ(picker.emptyText(), "Все контакты уже добавлены.");
    picker.setSource({contact(kGone, "gone", std::nullopt, Readiness::Confirmed, false)}, {});
    EXPECT_EQ(picker.emptyText(), "Пока нет принятых контактов.");
}

} // namespace
