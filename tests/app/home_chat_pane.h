#pragma once

// The signed-in home as the program assembles it, in a window of a chosen size, over the chat
// engine's stand-in server: two accounts that are contacts, and where their chat is shown.

#include "application/chat_engine_fixture.h"
#include "assembled_account.h"
#include "chat_screen_links.h"
#include "features/accounts/data/secure_account_store.h"
#include "features/chats/application/chat_controller.h"
#include "features/chats/application/chat_inbox.h"
#include "features/chats/application/chat_providers.h"
#include "features/chats/presentation/chat_screen_model.h"
#include "features/pin/application/pin_providers.h"
#include "root_controller.h"
#include "root_frame.h"

namespace app::test {

class HomeChatPaneTest : public chats::test::ChatEngineTest
{
protected:
    void TearDown() override
    {
        scene.reset();
        root.reset();
        if (container)
            settle(core::state::settledValue(*container, chats::chatServiceProvider),
                std::chrono::seconds(30));
        container.reset();
        ChatEngineTest::TearDown();
    }

    // The signed-in home of `me` as the program assembles it, in a window of `size`.
    void openHome(const api::test::TestAccount &me, QSize size)
    {
        auto &c = *container;
        assembleAccount(c, host, directory.path(), me, client(), true, keychain);
        installChatControllers(c);
        const auto stored = *c.read(accounts::activeAccountProvider);
        accounts::SecureAccountStore store(keychain, keychain);
        ASSERT_TRUE(settle(store.save(stored)).succeeded());
        c.read(pin::pinSessionProvider)->unlock(me.id, std::nullopt, std::nullopt);

        root = std::make_unique<RootController>(c);
        scene = std::make_unique<app_testing::QmlScene>(app_testing::kRootFrame, size,
            QVariantMap {{"controller", QVariant::fromValue(root.get())}});
    }

    // Two accounts that are each other's contacts.
    std::pair<api::test::TestAccount, api::test::TestAccount> friends()
    {
        auto me = signUp("anna");
        auto other = signUp("boris");
        befriend(me, other);
        return {me, other};
    }

    // The home lists the line once the contacts have loaded.
    bool lineShown(const std::string &line)
    {
        return spinUntil(
            [&] {
                auto *item = scene->item(line.c_str());
                return item && item->isVisible();
            },
            std::chrono::seconds(30));
    }

    // The chat screen's model where `inside` shows one.
    static QObject *chatModel(QQuickItem *inside)
    {
        auto *chat = inside ? inside->findChild<QQuickItem *>("chatScreen") : nullptr;
        return chat ? chat->property("screenModel").value<QObject *>() : nullptr;
    }

    // The unread divider shown in the chat screen under `inside`, if any.
    static QQuickItem *divider(QQuickItem *inside)
    {
        if (!inside)
            return nullptr;
        for (QQuickItem *child : inside->childItems()) {
            if (child->objectName() == QStringLiteral("unreadDivider") && child->isVisible())
                return child;
            if (auto *found = divider(child))
                return found;
        }
        return nullptr;
    }

    // Fetches what came for the chat shown under `inside` until `text` is on that screen.
    bool arrives(QQuickItem *inside, const std::string &text)
    {
        const auto inbox = container->read(chats::chatInboxProvider);
        return spinUntil(
            [&] {
                auto *screen = qobject_cast<chats::ChatScreenModel *>(chatModel(inside));
                if (!screen)
                    return false;
                for (const auto &m : screen->controller()->state().view.messages) {
                    if (m.text() == text)
                        return true;
                }
                settle(inbox->check(), std::chrono::seconds(30));
                screen->refresh();
                spinUntil(
                    [&] { return !screen->controller()->state().busy; }, std::chrono::seconds(5));
                return false;
            },
            std::chrono::seconds(60));
    }

    QTemporaryDir directory;
    testing_support::HostDouble host;
    std::shared_ptr<core::MemoryKeyValueStore> keychain
        = std::make_shared<core::MemoryKeyValueStore>();
    std::unique_ptr<core::state::Container> container = std::make_unique<core::state::Container>();
    std::unique_ptr<RootController> root;
    std::unique_ptr<app_testing::QmlScene> scene;
};

} // namespace app::test
