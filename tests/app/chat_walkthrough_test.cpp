// Two accounts talk through the chat screen as App builds it, each in a state container of its
// own over the stand-in server: a message typed and sent with Enter, a reply from the message
// menu, an edit with arrow up, a reaction, a search, two messages deleted for one side and a
// forward. Screenshots of every state.
#include "chat_walk.h"

#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(App_ChatsPlugin)
Q_IMPORT_QML_PLUGIN(App_PhotosPlugin)
Q_IMPORT_QML_PLUGIN(Vesk_PresentationPlugin)

namespace app::test {
namespace {

using ChatWalkthroughTest = ChatWalkTest;

TEST_F(ChatWalkthroughTest, TwoAccountsWriteReplyEditReactSearchDeleteAndForward)
{
    meet();
    Person &a = *alice;
    Person &b = *bob;
    open(a, b, QStringLiteral("Борис"));
    open(b, a, QStringLiteral("Алиса"));
    a.shot("chat-walk-01-alice-empty");

    // Alice types and sends with Enter, then once more with the send button.
    a.type("composerInput", QStringLiteral("Привет! Встречаемся в шесть?"));
    a.shot("chat-walk-02-alice-typed");
    a.press(Qt::Key_Return);
    ASSERT_TRUE(spinUntil(
        [&] { return a.delivered("Привет! Встречаемся в шесть?"); }, std::chrono::seconds(30)));
    EXPECT_TRUE(a.composer()->text().isEmpty());
    a.type("composerInput", QStringLiteral("Погода обещает дождь"));
    a.scene->click(a.item("composerSend"));
    ASSERT_TRUE(
        spinUntil([&] { return a.delivered("Погода обещает дождь"); }, std::chrono::seconds(30)));
    a.shot("chat-walk-03-alice-sent");

    // Bob's screen shows both.
    ASSERT_TRUE(b.receives(
        [&] { return b.find("Привет! Встречаемся в шесть?") && b.find("Погода обещает дождь"); }));
    EXPECT_EQ(*b.find("Погода обещает дождь")->sender(), a.account.id);
    b.shot("chat-walk-04-bob-received");

    // Bob replies from the message menu.
    const QString question = b.idOf("Привет! Встречаемся в шесть?");
    choose(b, question, "messageAction-reply");
    ASSERT_TRUE(b.composer()->replying());
    b.scene->settleLayout();
    EXPECT_TRUE(b.item("composerBanner")->isVisible());
    b.type("composerInput", QStringLiteral("Да, у входа. Погода не помешает"));
    b.shot("chat-walk-05-bob-replying");
    b.press(Qt::Key_Return);
    ASSERT_TRUE(spinUntil(
        [&] { return b.delivered("Да, у входа. Погода не помешает"); }, std::chrono::seconds(30)))
        << b.describe();
    EXPECT_FALSE(b.composer()->replying());
    ASSERT_TRUE(a.receives([&] { return bool(a.find("Да, у входа. Погода не помешает")); }));
    const auto reply = *a.find("Да, у входа. Погода не помешает");
    EXPECT_EQ(reply.map().value("replyTo", std::string()),
        a.idOf("Привет! Встречаемся в шесть?").toStdString())
        << reply.map().dump();
    a.shot("chat-walk-06-alice-got-reply");

    // Alice edits her last message with arrow up in the empty composer.
    a.scene->click(a.item("composerInput"));
    a.press(Qt::Key_Up);
    ASSERT_TRUE(a.composer()->editing());
    EXPECT_EQ(a.composer()->text(), QStringLiteral("Погода обещает дождь"));
    a.retype(QStringLiteral("Погода обещает солнце"));
    a.shot("chat-walk-07-alice-editing");
    a.press(Qt::Key_Return);
    ASSERT_TRUE(
        spinUntil([&] { return a.delivered("Погода обещает солнце"); }, std::chrono::seconds(30)));
    EXPECT_FALSE(a.composer()->editing());
    EXPECT_TRUE(a.find("Погода обещает солнце")->edited());
    ASSERT_TRUE(b.receives([&] {
        const auto m = b.find("Погода обещает солнце");
        return m && m->edited() && !b.find("Погода обещает дождь");
    }));
    b.shot("chat-walk-08-bob-sees-edit");

    // Bob reacts to the edited message from the menu's reaction row.
    const QString edited = b.idOf("Погода обещает солнце");
    choose(b, edited, "reactionButton-1");
    ASSERT_TRUE(spinUntil([&] { return !b.actions()->ownReaction(edited).isEmpty() && b.idle(); }));
    ASSERT_TRUE(a.receives([&] {
        const auto m = a.find("Погода обещает солнце");
        return m && !m->reactions().empty();
    }));
    EXPECT_EQ(a.find("Погода обещает солнце")->reactions().begin()->second, "\u2764\uFE0F");
    a.shot("chat-walk-09-alice-sees-reaction");

    // Alice searches: two of the three messages speak of the weather.
    a.scene->click(a.item("chatSearch"));
    a.type("chatSearchField", QStringLiteral("погод"));
    EXPECT_EQ(a.item("chatSearchCount")->property("text").toString(), QStringLiteral("1 из 2"));
    a.shot("chat-walk-10-alice-search");
    a.press(Qt::Key_Escape);
    EXPECT_FALSE(a.screen->search()->searching());

    // Alice selects her two messages and deletes them on her device only.
    const QString first = a.idOf("Привет! Встречаемся в шесть?");
    const QString second = a.idOf("Погода обещает солнце");
    choose(a, first, "messageAction-select");
    a.actions()->toggleSelection(second);
    a.scene->settleLayout();
    EXPECT_EQ(a.item("selectionTitle")->property("text").toString(), QStringLiteral("Выбрано: 2"));
    a.shot("chat-walk-11-alice-selection");
    a.scene->click(a.item("selectionDelete"));
    auto *dialog = a.popup("deleteMessagesDialog");
    ASSERT_TRUE(dialog);
    ASSERT_TRUE(spinUntil([&] { return dialog->property("opened").toBool(); }));
    a.shot("chat-walk-12-alice-delete-dialog");
    a.scene->click(a.item("deleteForMe"));
    ASSERT_TRUE(spinUntil([&] {
        return a.idle() && !a.find("Привет! Встречаемся в шесть?")
            && !a.find("Погода обещает солнце");
    }));
    EXPECT_FALSE(a.actions()->hasSelection());
    EXPECT_TRUE(a.find("Да, у входа. Погода не помешает"));
    a.shot("chat-walk-13-alice-deleted-for-herself");
    // Bob still has them.
    ASSERT_TRUE(b.receives([&] { return bool(b.find("Погода обещает солнце")); }));

    // Bob forwards Alice's first message back into their chat.
    choose(b, b.idOf("Привет! Встречаемся в шесть?"), "messageAction-forward");
    auto *forward = b.popup("forwardDialog");
    ASSERT_TRUE(forward);
    ASSERT_TRUE(spinUntil([&] { return forward->property("opened").toBool(); }));
    b.scene->settleLayout();
    ASSERT_TRUE(b.item("forwardTarget-0"));
    b.shot("chat-walk-14-bob-forward-dialog");
    b.scene->click(b.item("forwardTarget-0"));
    ASSERT_TRUE(spinUntil([&] { return !b.notices.isEmpty(); }, std::chrono::seconds(30)));
    EXPECT_TRUE(b.notices.last().startsWith(QStringLiteral("Переслано: ")))
        << b.notices.last().toStdString();
    ASSERT_TRUE(a.receives([&] {
        for (const auto &m : a.messages()) {
            if (m.visible() && m.text() == "Привет! Встречаемся в шесть?"
                && m.map().contains("forwarded"))
                return true;
        }
        return false;
    }));
    a.shot("chat-walk-15-alice-got-forward");
}

} // namespace
} // namespace app::test
