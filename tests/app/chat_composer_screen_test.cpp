// The chat composer offscreen over a real chat engine: typing and the keys of its field, the
// reply and edit banners, the link preview row, the emoji picker and the resume question.
#include "presentation/chat_composer_fixture.h"
#include "qml_scene.h"

#include <QtQml/qqmlextensionplugin.h>

// Drives the composer's QML as a user would, with clicks and key presses, and checks each step
// against both the model and the items on screen. Every test fills the chat through the fixture,
// makes a model, and then loads a scene bound to it. Items are found by object name, while dialogs
// are looked up as plain objects. Results that arrive later, such as a sent message, a preview or
// a finished popup animation, are waited for with spinUntil, and the layout is settled before
// geometry or visibility is read.
Q_IMPORT_QML_PLUGIN(App_ChatsPlugin)
Q_IMPORT_QML_PLUGIN(App_PhotosPlugin)

using namespace chats;
using namespace chats::test;
using app_testing::QmlScene;

namespace {

// The banner and the composer share one model through root.composer, so a change made in either
// shows in both. The property name must match the key that scene() passes.
const QByteArray kScene = R"(
import QtQuick
import App.Chats
import Vesk.Presentation

Rectangle {
    id: root
    property var composer
    color: Theme.background
    ChatResumeBanner {
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
        model: root.composer
    }
    ChatComposer {
        anchors.bottom: parent.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        model: root.composer
    }
}
)";

class ComposerScreenTest : public ChatComposerTest
{
protected:
    // The scene gets a bare pointer to the model, so the model must outlive it. Tests declare the
    // model first, which makes the scene go first at the end of the test.
    std::unique_ptr<QmlScene> scene(ChatComposerModel &model)
    {
        return std::make_unique<QmlScene>(kScene, QSize(480, 600),
            QVariantMap {{"composer", QVariant::fromValue<QObject *>(&model)}});
    }
    // Dialogs are objects beside the items, shown in the window's overlay.
    static bool opened(QmlScene &ui, const char *name)
    {
        // A name that finds nothing gives false here and in shut() alike, so a missing dialog
        // fails the wait instead of passing as closed.
        auto *popup = ui.root()->findChild<QObject *>(QString::fromLatin1(name));
        return popup && popup->property("opened").toBool();
    }
    static bool shut(QmlScene &ui, const char *name)
    {
        auto *popup = ui.root()->findChild<QObject *>(QString::fromLatin1(name));
        // Not the opposite of opened(): while a popup animates in or out, it is visible but not
        // opened, and both helpers return false.
        return popup && !popup->property("visible").toBool();
    }
};

TEST_F(ComposerScreenTest, EnterSendsAndShiftEnterBreaksTheLine)
{
    const auto model = composer();
    const auto ui = scene(*model);
    auto *input = ui->item("composerInput");
    auto *send = ui->item("composerSend");
    ASSERT_TRUE(input && send);
    EXPECT_FALSE(send->isEnabled());
    ui->screenshot("chat_composer_plain");

    ui->type(input, "Привет");
    EXPECT_EQ(model->text(), "Привет");
    EXPECT_TRUE(send->isEnabled());
    // The key goes to the window and reaches the field only through its active focus, which typing
    // has to leave there.
    QTest::keyClick(&ui->window(), Qt::Key_Return, Qt::ShiftModifier);
    ui->type(input, "Боб");
    EXPECT_EQ(model->text(), "Привет\nБоб");
    ui->screenshot("chat_composer_two_lines");

    // Counted before the key press, so the wait ends on exactly one new message whatever the chat
    // already held.
    const auto before = shown().size();
    ui->press(Qt::Key_Return);
    ASSERT_TRUE(spinUntil([&] { return shown().size() == before + 1; }));
    EXPECT_EQ(shown().back().text(), "Привет\nБоб");
    ui->settleLayout();
    EXPECT_EQ(input->property("text").toString(), "");
}

// Tab and Shift+Tab leave the composer as every other field, typing no tab character: an empty
// field keeps its placeholder and its caret at its left edge when the keyboard comes back.
TEST_F(ComposerScreenTest, TabMovesOnAndTheEmptyFieldKeepsItsPlaceholderAndLeftEdge)
{
    const auto model = composer();
    const auto ui = scene(*model);
    // An item has active focus only while its window has the keyboard, so the focus checks below
    // need an active window.
    ui->window().requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&ui->window()));
    auto *input = ui->item("composerInput");
    ASSERT_TRUE(input);
    const auto placeholderShown = [&] {
        for (auto *child : input->childItems()) {
            // The placeholder is recognised by its text among the field's direct children; if the
            // wording changes, the lambda returns false and the test fails.
            if (child->property("text").toString() == QStringLiteral("Сообщение"))
                return child->isVisible();
        }
        return false;
    };
    for (const Qt::Key key : {Qt::Key_Tab, Qt::Key_Backtab}) {
        SCOPED_TRACE(key == Qt::Key_Tab ? "Tab" : "Shift+Tab");
        ui->click(input);
        ASSERT_TRUE(input->hasActiveFocus());
        ui->press(key);
        EXPECT_FALSE(input->hasActiveFocus());
        EXPECT_EQ(model->text(), QString());
        // Focus comes back without a click, so no mouse position can place the caret.
        input->forceActiveFocus();
        ui->settleLayout();
        EXPECT_TRUE(placeholderShown());
        // The caret of an empty field stands at the left padding, with one pixel allowed for
        // rounding: a padding of 12 accepts an x up to 13.
        EXPECT_LE(input->property("cursorRectangle").toRectF().x(),
            input->property("leftPadding").toReal() + 1);
    }
}

TEST_F(ComposerScreenTest, TheBannersShowTheReplyAndTheEdit)
{
    const auto theirs = fromBob("Во сколько встречаемся?");
    // Has to exist before the arrow key is pressed, as it is the newest own message that editing
    // opens.
    own("В семь у входа");
    const auto model = composer();
    const auto ui = scene(*model);
    auto *banner = ui->item("composerBanner");
    ASSERT_TRUE(banner);
    EXPECT_FALSE(banner->isVisible());

    model->startReply(QString::fromStdString(theirs));
    ui->settleLayout();
    EXPECT_TRUE(banner->isVisible());
    ui->screenshot("chat_composer_reply");
    ui->click(ui->item("composerBannerClose"));
    EXPECT_FALSE(model->replying());

    // Arrow up in the empty field opens the newest own message for editing.
    ui->click(ui->item("composerInput"));
    // Works on an empty field only, so the reply is closed first and nothing has been typed.
    ui->press(Qt::Key_Up);
    ASSERT_TRUE(model->editing());
    EXPECT_EQ(ui->item("composerInput")->property("text").toString(), "В семь у входа");
    EXPECT_TRUE(banner->isVisible());
    ui->screenshot("chat_composer_edit");
    ui->click(ui->item("composerBannerClose"));
    EXPECT_FALSE(model->editing());
}

TEST_F(ComposerScreenTest, ALinkIsOfferedThenShownAsAPreview)
{
    previewAnswer = LinkPreview {"https://news.example/story", "Городские новости", std::nullopt};
    const auto model = composer();
    const auto ui = scene(*model);
    // Setting the text only brings up the offer; the preview itself waits for the click below.
    model->setText("Смотри https://news.example/story");
    ui->settleLayout();
    auto *show = ui->item("composerPreviewShow");
    ASSERT_TRUE(show);
    EXPECT_TRUE(show->isVisible());
    ui->screenshot("chat_composer_preview_offer");

    ui->click(show);
    ASSERT_TRUE(spinUntil([&] { return model->previewShown(); }));
    ui->settleLayout();
    EXPECT_TRUE(ui->item("composerPreviewQuote")->isVisible());
    ui->screenshot("chat_composer_preview");
    ui->click(ui->item("composerPreviewClose"));
    EXPECT_FALSE(model->previewShown());
}

TEST_F(ComposerScreenTest, ThePickerInsertsTheTappedEmoji)
{
    const auto model = composer();
    const auto ui = scene(*model);
    ui->type(ui->item("composerInput"), "Ура ");
    ui->click(ui->item("composerEmoji"));
    ASSERT_TRUE(spinUntil([&] { return opened(*ui, "emojiPicker"); }));
    ui->settleLayout();
    // At its button: just above it, and all of it inside the window.
    auto *picker = ui->root()->findChild<QObject *>("emojiPicker");
    // The popup's own x and y are compared with window coordinates, which holds while its parent
    // starts at the window's origin.
    const QRectF shown(picker->property("x").toReal(), picker->property("y").toReal(),
        picker->property("width").toReal(), picker->property("height").toReal());
    auto *button = ui->item("composerEmoji");
    const QRectF at = button->mapRectToScene(QRectF(0, 0, button->width(), button->height()));
    // The same 480 by 600 that scene() gives the window; change both together.
    EXPECT_TRUE(QRectF(0, 0, 480, 600).contains(shown));
    EXPECT_LE(shown.bottom(), at.top());
    // With the button's top at 550, the picker's bottom must lie between 534 and 550.
    EXPECT_GE(shown.bottom(), at.top() - 16) << "the picker opens at its button";
    EXPECT_LT(shown.left(), at.right());
    ui->screenshot("chat_composer_emoji");

    ui->click(ui->item("emojiTab1"));
    ui->settleLayout();
    ui->screenshot("chat_composer_emoji_hearts");
    ui->click(ui->item("emojiCell0"));
    EXPECT_EQ(model->text(), "Ура 👍");
    EXPECT_TRUE(spinUntil([&] { return shut(*ui, "emojiPicker"); }));
}

TEST_F(ComposerScreenTest, TheResumeButtonAsksBeforeSending)
{
    own("ушло");
    ASSERT_TRUE(sentAll(a, bob.id));
    pausedMessage("на паузе");
    const auto model = composer();
    const auto ui = scene(*model);
    auto *button = ui->item("chatResumeButton");
    ASSERT_TRUE(button && button->isVisible());
    EXPECT_FALSE(ui->item("composerPhoto")->isEnabled());
    ui->click(button);
    ASSERT_TRUE(spinUntil([&] { return opened(*ui, "chatResumeDialog"); }));
    ui->screenshot("chat_composer_resume");

    ui->click(ui->item("chatResumeConfirm"));
    // The message leaves through the real engine after the confirmation, hence the longer limit of
    // 20 seconds.
    ASSERT_TRUE(spinUntil([&] { return !model->hasPaused(); }, std::chrono::seconds(20)));
    ui->settleLayout();
    EXPECT_FALSE(ui->item("chatResumeBanner")->isVisible());
}

} // namespace
