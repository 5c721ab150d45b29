// Two accounts talk through the chat screen as App builds it, each in a state container of its
// own over the stand-in server: a message typed and sent with Enter, a reply from the message
// menu, an edit with arrow up, a reaction, a search, two messages deleted for one side and a
// forward. Screenshots of every state.
#include "application/chat_engine_fixture.h"
#include "assembled_account.h"
#include "chat_history_link.h"
#include "chat_screen_links.h"
#include "chat_wiring.h"
#include "contact_requests_link.h"
#include "core/channels/host_channel.h"
#include "core/config/product_site.h"
#include "core/network/http_client_provider.h"
#include "core/state/container.h"
#include "core/storage/chat_storage_directory.h"
#include "core/storage/key_value_store_provider.h"
#include "features/accounts/application/account_providers.h"
#include "features/chats/application/chat_controller.h"
#include "features/chats/application/chat_inbox.h"
#include "features/chats/application/chat_providers.h"
#include "features/chats/application/chat_service.h"
#include "features/chats/presentation/chat_composer_model.h"
#include "features/chats/presentation/chat_message_actions.h"
#include "features/chats/presentation/chat_screen_model.h"
#include "features/history/application/history_providers.h"
#include "features/pin/application/pin_providers.h"
#include "history_pin_wiring.h"
#include "host_double.h"
#include "qml_scene.h"
#include "root_controller.h"

#include <QSignalSpy>
#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(App_ChatsPlugin)
Q_IMPORT_QML_PLUGIN(App_PhotosPlugin)
Q_IMPORT_QML_PLUGIN(Vesk_PresentationPlugin)

namespace app::test {
namespace {

using app_testing::QmlScene;
using chats::test::failureText;
using core::state::Container;

const QByteArray kScreen = R"(
import QtQuick
import App.Chats
ChatScreen { embedded: false }
)";

// One account on its own device, the chat screen with the other open through the root
// controller as the home does.
struct Person
{
    api::test::TestAccount account;
    QTemporaryDir directory;
    testing_support::HostDouble host;
    std::unique_ptr<Container> container = std::make_unique<Container>();
    std::unique_ptr<RootController> root;
    QObject page;
    chats::ChatScreenModel *screen = nullptr;
    std::unique_ptr<QmlScene> scene;
    QStringList notices;

    Container &c() { return *container; }
    chats::ChatComposerModel *composer() const
    {
        return qobject_cast<chats::ChatComposerModel *>(screen->composerModel());
    }
    chats::ChatMessageActions *actions() const
    {
        return qobject_cast<chats::ChatMessageActions *>(screen->actionsModel());
    }
    const std::vector<chats::LocalMessage> &messages() const
    {
        return screen->controller()->state().view.messages;
    }
    // The shown message with this text, if any.
    std::optional<chats::LocalMessage> find(const std::string &text) const
    {
        for (const auto &m : messages()) {
            if (m.visible() && m.text() == text)
                return m;
        }
        return std::nullopt;
    }
    QString idOf(const std::string &text) const
    {
        const auto m = find(text);
        return m ? QString::fromStdString(m->id()) : QString();
    }
    bool idle() const
    {
        const auto &state = screen->controller()->state();
        return state.loaded && !state.busy;
    }
    // Sent and confirmed by the server.
    bool delivered(const std::string &text) const
    {
        const auto m = find(text);
        return m && !m->pending() && idle();
    }
    // What the screen holds, for a failure's message.
    std::string describe() const
    {
        const auto &state = screen->controller()->state();
        std::string out = "error: " + state.error.value_or("none")
            + "; composer: " + composer()->text().toStdString()
            + "; notices: " + notices.join(" | ").toStdString() + "; messages:";
        for (const auto &m : messages())
            out += " [" + m.text() + (m.pending() ? " pending" : "") + "]";
        return out;
    }
    QQuickItem *item(const char *name) const { return scene->item(name); }
    QObject *popup(const char *name) const
    {
        return scene->root()->findChild<QObject *>(QString::fromLatin1(name));
    }
    // One frame more first: the bubbles are canvases that paint on the frame after they appear.
    QString shot(const char *name)
    {
        scene->settleLayout();
        return scene->screenshot(QString::fromLatin1(name));
    }
    // Both screens are open at once: keys go to the window that was activated last.
    void activate()
    {
        scene->window().requestActivate();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&scene->window()));
    }
    void type(const char *name, const QString &text)
    {
        activate();
        scene->type(item(name), text);
    }
    // Into the focused field, replacing its whole text as Ctrl+A and typing do.
    void retype(const QString &text)
    {
        activate();
        QTest::keyClick(&scene->window(), Qt::Key_A, Qt::ControlModifier);
        for (const QChar ch : text) {
            QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(ch));
            QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(ch));
            QCoreApplication::sendEvent(&scene->window(), &press);
            QCoreApplication::sendEvent(&scene->window(), &release);
        }
        scene->settleLayout();
    }
    void press(Qt::Key key)
    {
        // Enter does nothing while the chat is busy; a person waits for the spinner too.
        spinUntil([&] { return idle(); }, std::chrono::seconds(30));
        activate();
        scene->press(key);
    }

    // Pulls the inbox and reads the chat again until `seen` holds.
    bool receives(const std::function<bool()> &seen)
    {
        const auto inbox = c().read(chats::chatInboxProvider);
        return spinUntil(
            [&] {
                if (idle() && seen())
                    return true;
                settle(inbox->check(), std::chrono::seconds(30));
                if (idle())
                    screen->refresh();
                spinUntil([&] { return idle(); }, std::chrono::seconds(5));
                return idle() && seen();
            },
            std::chrono::seconds(60));
    }
};

class ChatWalkthroughTest : public chats::test::ChatEngineTest
{
protected:
    void TearDown() override
    {
        // The screens go before their containers, the containers before the engines' server.
        for (auto *p : {alice.get(), bob.get()}) {
            if (!p)
                continue;
            p->scene.reset();
            delete p->screen;
            p->root.reset();
        }
        alice.reset();
        bob.reset();
        ChatEngineTest::TearDown();
    }

    std::unique_ptr<Person> person(const api::test::TestAccount &account)
    {
        auto p = std::make_unique<Person>();
        p->account = account;
        Container &c = p->c();
        assembleAccount(c, p->host, p->directory.path(), account, client());
        c.overrideWithValue(core::urlOpenerProvider,
            std::make_shared<core::UrlOpener>([](const QUrl &) { return true; }));
        installChatControllers(c);
        c.read(pin::pinSessionProvider)->unlock(account.id, std::nullopt, std::nullopt);
        const auto built = settle(
            core::state::settledValue(c, chats::chatServiceProvider), std::chrono::seconds(30));
        EXPECT_TRUE(built.succeeded()) << failureText(built.error);
        if (built.succeeded()) {
            EXPECT_TRUE(settle((*built.value)->publishAcceptedKeys()).succeeded());
        }
        p->root = std::make_unique<RootController>(c);
        return p;
    }

    // The chat with `other` open on `p`'s screen, as the home's pane opens it.
    static void open(Person &p, const Person &other, const QString &title)
    {
        const QVariantMap peer {{"id", QString::fromStdString(other.account.id)}, {"title", title},
            {"nickname", QString::fromStdString(other.account.nickname)}, {"displayName", title},
            {"avatarId", QString()}};
        p.screen = qobject_cast<chats::ChatScreenModel *>(p.root->chatScreenModel(&p.page, peer));
        ASSERT_TRUE(p.screen);
        ASSERT_TRUE(p.composer()) << "the composer's model is not set";
        ASSERT_TRUE(p.actions()) << "the actions' model is not set";
        QObject::connect(p.actions(), &chats::ChatMessageActions::notice, &p.page,
            [&p](const QString &text) { p.notices.append(text); });
        QObject::connect(p.composer(), &chats::ChatComposerModel::notice, &p.page,
            [&p](const QString &text) { p.notices.append(text); });
        p.scene = std::make_unique<QmlScene>(kScreen, QSize(900, 640),
            QVariantMap {{"screenModel", QVariant::fromValue<QObject *>(p.screen)}});
        ASSERT_TRUE(p.scene->root());
        ASSERT_TRUE(spinUntil([&] { return p.idle(); }, std::chrono::seconds(30)));
    }

    // Opens the message's menu as the timeline's long press does and picks `action` in it.
    static void choose(Person &p, const QString &id, const char *action)
    {
        auto *dialogs = p.scene->root()->findChild<QObject *>("chatDialogs");
        ASSERT_TRUE(dialogs);
        QMetaObject::invokeMethod(dialogs, "showActions", Q_ARG(QVariant, id),
            Q_ARG(QVariant, QPointF()), Q_ARG(QVariant, false));
        p.scene->settleLayout();
        auto *menu = p.popup("messageActionsPopup");
        ASSERT_TRUE(menu);
        ASSERT_TRUE(spinUntil([&] { return menu->property("opened").toBool(); }));
        auto *row = p.item(action);
        ASSERT_TRUE(row) << action;
        p.scene->click(row);
        ASSERT_TRUE(spinUntil([&] { return !menu->property("visible").toBool(); }));
    }

    std::unique_ptr<Person> alice, bob;
};

TEST_F(ChatWalkthroughTest, TwoAccountsWriteReplyEditReactSearchDeleteAndForward)
{
    const auto aliceAccount = signUp("alice");
    const auto bobAccount = signUp("bob");
    befriend(aliceAccount, bobAccount);
    alice = person(aliceAccount);
    bob = person(bobAccount);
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
    EXPECT_EQ(*b.find("Погода обещает дождь")->sender(), aliceAccount.id);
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
