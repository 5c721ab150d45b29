#include "chat_engine_fixture.h"
#include "core/session/pin_operation_barrier.h"
#include "features/chats/application/chat_service_assembly.h"
#include "recording_photos.h"

#include <QFile>

using namespace chats;
using namespace chats::test;

class ChatServiceAssemblyTest : public ChatEngineTest
{
protected:
    ChatServiceInputs inputs(const api::test::TestAccount &account)
    {
        return ChatServiceInputs {account.id, account.secret, m_dir.path().toStdString(),
            m_protector, m_keychain, client(), sharingOf(account.id), &m_barrier, {}, nullptr,
            nullptr};
    }
    std::shared_ptr<core::MemoryKeyValueStore> m_keychain
        = std::make_shared<core::MemoryKeyValueStore>();
    core::session::PinOperationBarrier m_barrier;
};

TEST_F(ChatServiceAssemblyTest, OpensTheAccountsVaultAndTearsDownInOrder)
{
    const auto alice = signUp("alice");
    auto built = settle(openChatService(inputs(alice)));
    ASSERT_TRUE(built.succeeded()) << failureText(built.error);
    auto handle = *built.value;
    EXPECT_TRUE(QFile::exists(m_dir.filePath(QString::fromStdString(alice.id + ".sqlite"))));
    ASSERT_TRUE(
        settle(handle->service()->queueSend("8a1d2c3b-4e5f-4a6b-8c7d-9e0f1a2b3c4d", "сохранено"))
            .succeeded());
    ASSERT_TRUE(settle(handle->dispose()).succeeded());
    EXPECT_TRUE(handle->service()->disposed());
    const auto late = settle(handle->service()->messages("8a1d2c3b-4e5f-4a6b-8c7d-9e0f1a2b3c4d"));
    EXPECT_EQ(failureText(late.error), "Хранилище закрывается.");
}

TEST_F(ChatServiceAssemblyTest, AnOvertakenBuildClosesWhatItOpenedAndFails)
{
    const auto alice = signUp("alice");
    int asked = 0;
    auto in = inputs(alice);
    in.current = [&] { return ++asked < 2; }; // the session changes while the vault opens
    const auto built = settle(openChatService(in));
    EXPECT_EQ(failureText(built.error), "Аккаунт изменился.");
    // The vault was closed: a new build opens the same file again.
    auto again = settle(openChatService(inputs(alice)));
    ASSERT_TRUE(again.succeeded());
    settle((*again.value)->dispose());
}

TEST_F(ChatServiceAssemblyTest, TheAccountCleanUpClosesTheChatVault)
{
    const auto alice = signUp("alice");
    auto built = settle(openChatService(inputs(alice)));
    ASSERT_TRUE(built.succeeded());
    auto handle = *built.value;
    bool refused = false;
    ASSERT_TRUE(settle(m_barrier.cleanup(alice.id, [&]() -> QCoro::Task<void> {
        const auto attempt = settle(handle->service()->messages("x"));
        refused = failureText(attempt.error) == "Хранилище закрывается.";
        co_return;
    })).succeeded());
    EXPECT_TRUE(refused);
    settle(handle->dispose());
}

TEST_F(ChatServiceAssemblyTest, ThePhotosOfUnsentMessagesAreKeptBeforeTheOutboxStarts)
{
    const auto alice = signUp("alice");
    const std::string stranger = "8a1d2c3b-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
    const std::string photoId = api::test::newUuid();
    {
        auto built = settle(openChatService(inputs(alice)));
        ASSERT_TRUE(built.succeeded());
        QueueOptions options;
        options.photo = Json {{"v", 1}, {"id", photoId}, {"key", api::test::randomBase64(32)},
            {"width", 10}, {"height", 10}, {"byteLength", 100}};
        // Not a contact: the message stays in the outbox.
        ASSERT_TRUE(
            settle((*built.value)->service()->queueSend(stranger, "", options)).succeeded());
        settle((*built.value)->dispose());
    }
    auto in = inputs(alice);
    const auto photos = std::make_shared<RecordingPhotos>();
    in.photos = photos;
    auto again = settle(openChatService(in));
    ASSERT_TRUE(again.succeeded()) << failureText(again.error);
    EXPECT_EQ(photos->calls, (std::vector<std::string> {"reconcile:" + photoId + ";"}));
    settle((*again.value)->dispose());

    // A runtime that cannot reconcile fails the build and leaves the vault closed.
    struct Refusing final : ChatPhotoRuntime
    {
        QCoro::Task<void> reconcilePending(std::vector<std::string>) override
        {
            throw ChatFailure("Приложение заблокировано. Введите PIN.");
            co_return;
        }
        QCoro::Task<void> retain(std::string) override { co_return; }
        QCoro::Task<void> upload(Json) override { co_return; }
        QCoro::Task<void> release(std::string) override { co_return; }
    };
    in.photos = std::make_shared<Refusing>();
    const auto refused = settle(openChatService(in));
    EXPECT_EQ(failureText(refused.error), "Приложение заблокировано. Введите PIN.");
    auto reopened = settle(openChatService(inputs(alice)));
    ASSERT_TRUE(reopened.succeeded());
    settle((*reopened.value)->dispose());
}
