// The chat screen's model over Alice's real engine talking to Bob's on the stand-in server, in a
// state container of its own with an inbox the screen registers with.
#pragma once

#include "application/chat_engine_fixture.h"
#include "features/chats/application/chat_controllers.h"
#include "features/chats/application/chat_inbox.h"
#include "features/chats/presentation/chat_screen_model.h"

#include <QSignalSpy>

namespace chats::test {

class ChatScreenTest : public TwoContactsTest
{
protected:
    void SetUp() override
    {
        TwoContactsTest::SetUp();

        container = std::make_unique<core::state::Container>();
        container->overrideWith(chatServiceProvider, [this](core::state::Ref &) {
            return std::make_shared<ChatServiceHolder>(ChatServiceHolder::State(a.service));
        });
        chatInbox = std::make_shared<ChatInbox>(InboxHooks {});
        container->overrideWithValue(chatInboxProvider, chatInbox);
        container->overrideWith(chatControllerHostProvider, [this](core::state::Ref &) {
            auto host = std::make_shared<ChatControllerHost>();
            host->onScreen = [this](const std::string &peer) {
                return chatInbox->appVisible && chatInbox->activePeerId == peer;
            };
            host->checkInbox = [this]() -> QCoro::Task<void> {
                ++inboxChecks;
                co_return;
            };
            host->sendReadReceipts = [] { return true; };
            return host;
        });
    }

    void TearDown() override
    {
        screens.clear();
        container.reset();
        ChatEngineTest::TearDown();
    }

    // Alice's screen of her chat with `peer` (Bob unless told), its clock `offset` ahead.
    ChatScreenModel &open(std::string peer = {}, std::chrono::seconds offset = {})
    {
        ChatScreenHost host;
        host.openUrl = [this](const QUrl &url) {
            opened.push_back(url.toString());
            if (openerThrows)
                throw std::runtime_error("no opener");
            return openerAnswers;
        };
        host.now = [now = m_now, offset] {
            return core::UtcTime::fromMicroseconds(now->microsecondsSinceEpoch()
                + std::chrono::duration_cast<std::chrono::microseconds>(offset).count());
        };
        host.avatarBytes
            = [this](const QString &id) { return id == peerAvatarId ? peerAvatar : QByteArray(); };
        ChatScreenPeer who {peer.empty() ? bob.id : peer, "Борис", "bob", "Борис", peerAvatarId};
        screens.push_back(std::make_unique<ChatScreenModel>(*container, who, host));
        auto &screen = *screens.back();
        notices.push_back(std::make_unique<QSignalSpy>(&screen, &ChatScreenModel::notice));
        return screen;
    }

    static bool idle(const ChatScreenModel &screen)
    {
        const auto &state = screen.controller()->state();
        return state.loaded && !state.busy;
    }
    // Waits until the screen read the chat and nothing runs.
    static bool settled(const ChatScreenModel &screen)
    {
        // The first refresh starts after the first frame.
        spinUntil([] { return false; }, std::chrono::milliseconds(30));
        return spinUntil([&] { return idle(screen); });
    }

    static QString lastNotice(const QSignalSpy &spy)
    {
        return spy.isEmpty() ? QString() : spy.last().at(0).toString();
    }

    // Bob's texts, sent and delivered to the server.
    void bobSends(std::initializer_list<const char *> texts)
    {
        for (const auto *text : texts)
            send(b, alice.id, text);
        ASSERT_TRUE(sentAll(b, alice.id));
    }

    std::string idOf(const ChatScreenModel &screen, const std::string &text) const
    {
        for (const auto &m : screen.controller()->state().view.messages) {
            if (m.visible() && m.text() == text)
                return m.id();
        }
        return {};
    }

    std::unique_ptr<core::state::Container> container;
    std::shared_ptr<ChatInbox> chatInbox;
    std::vector<std::unique_ptr<ChatScreenModel>> screens;
    std::vector<std::unique_ptr<QSignalSpy>> notices;
    std::vector<QString> opened;
    // The peer's avatar id and the account's bytes of it.
    QString peerAvatarId;
    QByteArray peerAvatar;
    bool openerAnswers = true;
    bool openerThrows = false;
    int inboxChecks = 0;
};

} // namespace chats::test
