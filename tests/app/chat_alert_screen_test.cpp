// A panic alert in the chat screen offscreen, over a fake alert source: the red card with the
// peer's name and instruction drawn as plain text at the narrow and wide window and the largest
// text size, and its deletion only after the confirmation, with the notice when it fails.
// Screenshots land in the build folder.
#include "presentation/chat_alerts_fixture.h"
#include "qml_scene.h"

#include <QtQml/qqmlextensionplugin.h>

// Runs the chat screen over seeded alerts and checks both what it draws and what a deletion does.
// Set-up puts one alert full of markup and one of white space alone into the inherited alert
// source. Each test then opens a screen model, hands it to a QML scene and finds the drawn parts
// by object name. The deletion test is one sequence in which each step relies on the state left by
// the step before, read through the inherited removal list and failure switch.
Q_IMPORT_QML_PLUGIN(App_ChatsPlugin)
Q_IMPORT_QML_PLUGIN(App_CallsPlugin)
Q_IMPORT_QML_PLUGIN(App_PhotosPlugin)
Q_IMPORT_QML_PLUGIN(Vesk_PresentationPlugin)

using namespace chats;
using namespace chats::test;
using app_testing::QmlScene;

namespace {

// Markup a rich-text view would act on: a remote image, bold text and an entity.
const std::string kHostile = "<img src=\"http://127.0.0.1:9/x.png\"><b>Жирный</b> &amp; <a "
                             "href=\"https://example.org\">ссылка</a>";

class ChatAlertScreenTest : public ChatAlertsTest
{
protected:
    void SetUp() override
    {
        // Runs first because the lines below use the alert source and contact inherited from the
        // base fixture.
        ChatAlertsTest::SetUp();
        const auto now = core::UtcTime::now();
        // The padding around the first instruction shows that only its ends are trimmed. The
        // second has nothing left after trimming, so its card must do without that line.
        alerts->list
            = {{"a1", bob.id, now, now, "  " + kHostile + "\n"}, {"a2", bob.id, now, now, " \n "}};
    }

    QVariantMap with(ChatScreenModel &screen)
    {
        // The variant carries only a pointer, so the model has to outlive the scene that receives
        // it.
        return {{"screenModel", QVariant::fromValue(static_cast<QObject *>(&screen))}};
    }
    static QString textOf(QQuickItem *item)
    {
        // A missing item yields an empty string, so a text comparison fails instead of
        // dereferencing null.
        return item ? item->property("text").toString() : QString();
    }
    // A part by name inside the named item.
    static QQuickItem *partOf(QmlScene &scene, const char *alert, const char *part)
    {
        // Both cards use the same part names, so the search starts inside the named item; a
        // scene-wide search could return the other alert's part.
        auto *card = scene.item(alert);
        return card ? card->findChild<QQuickItem *>(QString::fromLatin1(part)) : nullptr;
    }
};

TEST_F(ChatAlertScreenTest, TheCardDrawsTheOutsideTextsPlainAtEverySize)
{
    bobSends({"Привет!"});
    auto &screen = open();
    ASSERT_TRUE(settled(screen));
    const struct
    {
        const char *name;
        int width;
        double scale;
    } cases[] = {
        {"chat_alert_narrow", 360, 1.0},
        {"chat_alert_wide", 900, 1.0},
        {"chat_alert_narrow_largest", 360, 1.3},
        {"chat_alert_wide_largest", 900, 1.3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The scale is applied when the component completes, after its items exist, so the text is
        // laid out again; hence the wait and settling before anything is measured.
        const QByteArray qml = "import QtQuick\nimport App.Chats\nimport Vesk.Presentation\n"
                               "ChatScreen { embedded: false; Component.onCompleted: "
                               "Theme.textScale = "
            + QByteArray::number(c.scale) + " }\n";
        // Each case gets a fresh scene, gone at the end of its pass, while all four share one
        // model.
        QmlScene scene(qml, {c.width, 720}, with(screen));
        ASSERT_TRUE(scene.root());
        QTest::qWait(200);
        scene.settleLayout();

        auto *instruction = partOf(scene, "alert-a1", "alertInstruction");
        ASSERT_TRUE(instruction);
        EXPECT_TRUE(instruction->isVisible());
        EXPECT_EQ(textOf(instruction), QString::fromStdString(kHostile)) << "trimmed, unchanged";
        // The text property returns the source string whatever the format, so the comparison above
        // could not reveal markup being rendered.
        EXPECT_EQ(instruction->property("textFormat").toInt(), 0) << "plain text";
        EXPECT_EQ(textOf(partOf(scene, "alert-a1", "alertTitle")), QStringLiteral("ТРЕВОГА"));
        EXPECT_EQ(textOf(partOf(scene, "alert-a1", "alertLead")),
            QStringLiteral("Тревога от Борис. Возможно, нужна помощь."));
        EXPECT_EQ(textOf(partOf(scene, "alert-a1", "alertDelete")), QStringLiteral("Удалить"));
        auto *blank = partOf(scene, "alert-a2", "alertInstruction");
        ASSERT_TRUE(blank);
        EXPECT_FALSE(blank->isVisible()) << "an instruction of white space alone has no line";

        // On the left, within 85% of the width, every line inside the card.
        auto *card = partOf(scene, "alert-a1", "alertCard");
        ASSERT_TRUE(card);
        // Scene coordinates make the card comparable with parts that may have other parents.
        const QRectF box = card->mapRectToScene(QRectF(0, 0, card->width(), card->height()));
        EXPECT_LE(box.left(), 16);
        // The half pixel allows for rounding: the limit is 306.5 at width 360 and 765.5 at 900.
        EXPECT_LE(box.width(), c.width * 0.85 + 0.5);
        for (const char *part : {"alertLead", "alertInstruction", "alertDelete"}) {
            auto *item = partOf(scene, "alert-a1", part);
            const QRectF inner = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
            EXPECT_TRUE(box.contains(inner)) << part;
        }
        scene.screenshot(QString::fromLatin1(c.name));
    }
}

TEST_F(ChatAlertScreenTest, ADeletionAsksFirstAndAFailureIsANotice)
{
    auto &screen = open();
    ASSERT_TRUE(settled(screen));
    QmlScene scene("import QtQuick\nimport App.Chats\nChatScreen { embedded: false }\n", {900, 720},
        with(screen));
    ASSERT_TRUE(scene.root());
    QTest::qWait(200);
    scene.settleLayout();

    // Asked, and answered "Отмена": nothing goes.
    scene.click(partOf(scene, "alert-a1", "alertDelete"));
    auto *dialog = scene.root()->findChild<QObject *>("deleteAlertDialog");
    ASSERT_TRUE(dialog);
    // Waits for the dialog to be fully open, not merely visible, before its buttons are clicked.
    ASSERT_TRUE(spinUntil([&] { return dialog->property("opened").toBool(); }));
    EXPECT_EQ(dialog->property("title").toString(), QStringLiteral("Удалить тревогу?"));
    EXPECT_EQ(textOf(scene.item("deleteAlertText")),
        QStringLiteral("Тревога будет удалена на всех ваших устройствах. Отправитель не получит "
                       "уведомления."));
    scene.screenshot(QStringLiteral("chat_alert_delete_dialog"));
    scene.click(scene.item("deleteAlertCancel"));
    ASSERT_TRUE(spinUntil([&] { return !dialog->property("visible").toBool(); }));
    EXPECT_TRUE(removed.empty());

    // "Удалить" deletes that alert.
    scene.click(partOf(scene, "alert-a2", "alertDelete"));
    ASSERT_TRUE(spinUntil([&] { return dialog->property("opened").toBool(); }));
    scene.click(scene.item("deleteAlertConfirm"));
    ASSERT_TRUE(spinUntil([&] { return !removed.empty(); }));
    // Comparing the whole list also shows that the cancelled deletion of the first alert never
    // arrived late.
    EXPECT_EQ(removed, std::vector<std::string>({"a2"}));
    EXPECT_FALSE(scene.item("chatNotice")->isVisible());

    // A failed one says so at the bottom of the screen.
    removalFails = true;
    // The previous dialog must be gone first, or the wait for it to open could pass on its old
    // state.
    ASSERT_TRUE(spinUntil([&] { return !dialog->property("visible").toBool(); }));
    // This alert can be used again because its earlier deletion was cancelled.
    scene.click(partOf(scene, "alert-a1", "alertDelete"));
    ASSERT_TRUE(spinUntil([&] { return dialog->property("opened").toBool(); }));
    scene.click(scene.item("deleteAlertConfirm"));
    ASSERT_TRUE(spinUntil([&] { return scene.item("chatNotice")->isVisible(); }));
    EXPECT_EQ(textOf(partOf(scene, "chatNotice", "noticeText")),
        QStringLiteral("Не удалось удалить тревогу."));
    scene.screenshot(QStringLiteral("chat_alert_delete_failed"));
}

} // namespace
