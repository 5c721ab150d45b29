#pragma once

// Two accounts, each in a state container of its own over the stand-in server, with the chat
// screen open on the other as App builds it; helpers that type, press, click and wait as a
// person does.

#include "application/chat_engine_fixture.h"
#include "assembled_account.h"
#include "chat_screen_links.h"
#include "core/config/product_site.h"
#include "core/state/container.h"
#include "features/chats/application/chat_controller.h"
#include "features/chats/application/chat_inbox.h"
#include "features/chats/application/chat_providers.h"
#include "features/chats/application/chat_service.h"
#include "features/chats/presentation/chat_composer_model.h"
#include "features/chats/presentation/chat_message_actions.h"
#include "features/chats/presentation/chat_screen_model.h"
#include "features/pin/application/pin_providers.h"
#include "host_double.h"
#include "photo_links.h"
#include "qml_scene.h"
#include "root_controller.h"

#include <QKeyEvent>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace app::test {

using app_testing::QmlScene;
using chats::test::failureText;
using core::state::Container;

inline const QByteArray kScreen = R"(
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

class ChatWalkTest : public chats::test::ChatEngineTest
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

    // `photos`: the account's photo runtime is linked in as App links it.
    std::unique_ptr<Person> person(const api::test::TestAccount &account, bool photos = false)
    {
        auto p = std::make_unique<Person>();
        p->account = account;
        Container &c = p->c();
        assembleAccount(c, p->host, p->directory.path(), account, client());
        if (photos)
            installPhotoLinks(c);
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

    // Alice and Bob, contacts of each other, each on a device of their own.
    void meet(bool photos = false)
    {
        const auto aliceAccount = signUp("alice");
        const auto bobAccount = signUp("bob");
        befriend(aliceAccount, bobAccount);
        alice = person(aliceAccount, photos);
        bob = person(bobAccount, photos);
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

} // namespace app::test
