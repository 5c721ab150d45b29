// Whole chat engines of several accounts against the stand-in server: each device has its own
// vault file, keychain and chats client; the devices of one account share their shared state.
#pragma once

#include "chat_side_fixture.h"
#include "chat_test_support.h"
#include "features/chats/application/chat_controller.h"
#include "features/chats/application/chat_service.h"
#include "features/chats/data/chats_api.h"

namespace chats::test {

struct Device
{
    std::string accountId;
    std::string path;
    std::shared_ptr<core::MemoryKeyValueStore> keychain;
    std::shared_ptr<ChatVault> vault;
    std::shared_ptr<ChatService> service;
};

class ChatEngineTest : public api::test::ChatSideTest
{
protected:
    std::shared_ptr<MemoryChatStateSharing> sharingOf(const std::string &account)
    {
        auto &slot = m_sharing[account];
        if (!slot)
            slot = std::make_shared<MemoryChatStateSharing>();
        return slot;
    }

    // Where a device keeps its chats' shared state: the account's one in memory unless a test
    // puts the real history behind it.
    virtual std::shared_ptr<ChatStateSharing> sharingFor(const api::test::TestAccount &account)
    {
        return sharingOf(account.id);
    }

    // The account's shared history, when a test puts the real one behind the devices.
    virtual std::shared_ptr<ChatHistory> historyFor(const api::test::TestAccount &)
    {
        return nullptr;
    }

    Device device(const api::test::TestAccount &account, const std::string &name = "main")
    {
        Device d;
        d.accountId = account.id;
        d.path = m_dir.filePath(QString::fromStdString(account.id + "-" + name + ".sqlite"))
                     .toStdString();
        d.keychain = std::make_shared<core::MemoryKeyValueStore>();
        start(d, account);
        return d;
    }

    // Opens (again) the device's vault and a new service over it, as a restart does.
    void start(Device &d, const api::test::TestAccount &account)
    {
        d.vault = openVault(d.path, account.id, m_protector, d.keychain);
        d.service = std::make_shared<ChatService>(account.id, d.vault,
            std::make_shared<ChatsApi>(client(), account.secret), sharingFor(account));
        d.service->setRetryDelay([](int) { return std::chrono::milliseconds(20); });
        d.service->setHistory(historyFor(account));
        d.service->setClock([now = m_now] { return *now; });
        m_started.push_back({d.service, d.vault});
    }

    // Work a test left running (a drain, a key publication) ends with its services here, not
    // inside the next test or never.
    void TearDown() override
    {
        for (const auto &[service, vault] : m_started)
            end(service.lock(), vault.lock());
        m_started.clear();
        api::test::ChatSideTest::TearDown();
    }

    // Every device's clock; tests move it.
    void advance(std::chrono::seconds by)
    {
        *m_now = core::UtcTime::fromMicroseconds(m_now->microsecondsSinceEpoch()
            + std::chrono::duration_cast<std::chrono::microseconds>(by).count());
    }

    static void stop(Device &d)
    {
        end(d.service, d.vault);
        d.service.reset();
        d.vault.reset();
    }

    static void end(
        const std::shared_ptr<ChatService> &service, const std::shared_ptr<ChatVault> &vault)
    {
        if (service) {
            settle(service->dispose());
            EXPECT_TRUE(spinUntil([&] { return service->idle(); }, std::chrono::seconds(2)));
        }
        if (vault)
            settle(vault->close());
    }

    static std::vector<LocalMessage> messages(Device &d, const std::string &peer)
    {
        auto outcome = settle(d.service->messages(peer));
        return outcome.succeeded() ? *outcome.value : std::vector<LocalMessage> {};
    }

    // Waits until the device's outbox to the peer is empty (everything confirmed).
    static bool sentAll(Device &d, const std::string &peer,
        std::chrono::milliseconds limit = std::chrono::seconds(30))
    {
        return spinUntil(
            [&] {
                if (d.service->draining(peer))
                    return false;
                for (const auto &m : messages(d, peer)) {
                    if (m.pending())
                        return false;
                }
                return true;
            },
            limit);
    }

    static std::optional<Json> record(Device &d, const std::string &key)
    {
        std::optional<Json> value;
        settle(d.vault->update([&](VaultTransaction &tx) { value = tx.readLocal(key); }));
        return value;
    }

    static std::map<std::string, std::int64_t> inbox(Device &d)
    {
        auto outcome = settle(d.service->checkInbox(true));
        EXPECT_TRUE(outcome.succeeded()) << (outcome.error ? failureText(outcome.error) : "");
        return outcome.succeeded() ? *outcome.value : std::map<std::string, std::int64_t> {};
    }

    static std::vector<std::string> texts(
        Device &d, const std::string &peer, const std::string &sender)
    {
        std::vector<std::string> out;
        for (const auto &m : messages(d, peer)) {
            if (m.sender() == sender)
                out.push_back(m.text());
        }
        return out;
    }

    std::string send(Device &d, const std::string &peer, const std::string &text)
    {
        auto outcome = settle(d.service->queueSend(peer, text));
        EXPECT_TRUE(outcome.succeeded()) << (outcome.error ? failureText(outcome.error) : "");
        return outcome.succeeded() ? *outcome.value : std::string();
    }

    // Two devices of one account send in turns to a third account, who reads all in order.
    void twoDevicesTakeTurns()
    {
        api::test::TestAccount alice {api::test::newUuid(), "alice", api::test::randomBase64(32)};
        auto aliceSecond = alice;
        aliceSecond.secret = api::test::randomBase64(32);
        server().addAccount(QString::fromStdString(alice.id), QString::fromStdString(alice.secret),
            {{"devices",
                QJsonArray {
                    QJsonObject {{"deviceSecret", QString::fromStdString(aliceSecond.secret)}}}}});
        const auto bob = signUp("bob");
        befriend(alice, bob);
        auto first = device(alice, "first");
        auto second = device(aliceSecond, "second");
        auto b = device(bob);
        ASSERT_TRUE(settle(b.service->publishAcceptedKeys()).succeeded());

        send(first, bob.id, "с первого");
        ASSERT_TRUE(sentAll(first, bob.id));
        send(second, bob.id, "со второго");
        ASSERT_TRUE(sentAll(second, bob.id));
        send(first, bob.id, "снова с первого");
        ASSERT_TRUE(sentAll(first, bob.id));
        inbox(b);
        EXPECT_EQ(texts(b, alice.id, alice.id),
            (std::vector<std::string> {"с первого", "со второго", "снова с первого"}));
        // Both devices published one identity for the chat.
        EXPECT_EQ(record(first, "state:" + bob.id)->at("identity"),
            record(second, "state:" + bob.id)->at("identity"));
    }

    QTemporaryDir m_dir;
    std::shared_ptr<TestProtector> m_protector = std::make_shared<TestProtector>();
    std::map<std::string, std::shared_ptr<MemoryChatStateSharing>> m_sharing;
    std::shared_ptr<core::UtcTime> m_now = std::make_shared<core::UtcTime>(core::UtcTime::now());
    std::vector<std::pair<std::weak_ptr<ChatService>, std::weak_ptr<ChatVault>>> m_started;
};

// A chat controller's host over the device's service that touches nothing else: no
// notifications, never on screen, no inbox pass. Tests replace what they watch.
inline ChatControllerHost quietControllerHost(Device &d)
{
    ChatControllerHost host;
    host.service = [&d] { return d.service; };
    host.capture = [](const std::string &) { return std::vector<std::shared_ptr<void>> {}; };
    host.clearNotifications = [](const std::string &, std::vector<std::shared_ptr<void>>) {};
    host.onScreen = [](const std::string &) { return false; };
    host.checkInbox = []() -> QCoro::Task<void> { co_return; };
    return host;
}

// The device's controller of its chat with `peer`, following the device's service.
inline std::shared_ptr<ChatController> attachedController(
    Device &d, const std::string &peer, ChatControllerHost host)
{
    auto made = std::make_shared<ChatController>(peer, std::move(host));
    made->attach(d.service);
    return made;
}

// A photo descriptor the engine accepts.
inline Json photoDescriptor()
{
    return Json {{"v", 1}, {"id", api::test::newUuid()}, {"key", api::test::randomBase64(32)},
        {"width", 640}, {"height", 480}, {"byteLength", 2048}};
}

// Alice and Bob, contacts with keys published both ways: a chat between them can start.
class TwoContactsTest : public ChatEngineTest
{
protected:
    void SetUp() override
    {
        ChatEngineTest::SetUp();
        alice = signUp("alice");
        bob = signUp("bob");
        befriend(alice, bob);
        a = device(alice);
        b = device(bob);
        ASSERT_TRUE(settle(b.service->publishAcceptedKeys()).succeeded());
        ASSERT_TRUE(settle(a.service->publishAcceptedKeys()).succeeded());
    }

    api::test::TestAccount alice, bob;
    Device a, b;
};

} // namespace chats::test
