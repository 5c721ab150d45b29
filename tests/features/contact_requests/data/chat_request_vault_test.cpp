/*
 * Runs the greeting store over a real chat vault file to show that its key and its send attempt
 * outlive a close and a reopen. The first block writes and closes; the second opens the same path
 * with the same account, protector and keychain and compares ids. At the end the stored record is
 * overwritten to see the error come back through the store.
 */
#include "chat_test_support.h"
#include "features/contact_requests/data/chat_request_vault.h"
#include "features/contact_requests/data/request_greeting_store.h"

#include <gtest/gtest.h>

using namespace contact_requests;

namespace {

const std::string kAccount = "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d";
const std::string kPeer = "5e6f7a8b-9c0d-4e1f-a2b3-c4d5e6f7a8b9";

} // namespace

TEST(ChatRequestVault, TheStoreKeepsItsKeysAndAttemptsInTheChatVaultAcrossReopening)
{
    QTemporaryDir dir;
    const std::string path = dir.filePath("vault.sqlite").toStdString();
    const auto protector = std::make_shared<chats::test::TestProtector>();
    // The protector and keychain are shared by both openings, so whatever the first leaves in them
    // is there for the second.
    const auto keychain = std::make_shared<core::MemoryKeyValueStore>();
    const auto crypto = SodiumRequestGreetingCrypto::create();

    std::string keyId;
    std::string requestId;
    {
        const auto vault = chats::test::openVault(path, kAccount, protector, keychain);
        ASSERT_TRUE(vault);
        RequestGreetingStore store(std::make_shared<ChatRequestVault>(vault), kAccount, crypto);
        const auto publication = settle(store.prepareKeyPublication(false));
        ASSERT_TRUE(publication.succeeded());
        keyId = publication.value->key.keyId;
        ASSERT_TRUE(settle(store.markKeyPublished(keyId)).succeeded());
        const auto attempt = settle(store.prepareAttempt(std::nullopt, kPeer, std::nullopt));
        ASSERT_TRUE(attempt.succeeded());
        requestId = attempt.value->requestId;
        // The vault is closed before the block ends, so the reopening below works from the file
        // and not from a live object.
        settle(vault->close());
    }

    const auto vault = chats::test::openVault(path, kAccount, protector, keychain);
    ASSERT_TRUE(vault);
    RequestGreetingStore store(std::make_shared<ChatRequestVault>(vault), kAccount, crypto);
    const auto again = settle(store.prepareKeyPublication(false));
    ASSERT_TRUE(again.succeeded());
    EXPECT_EQ(again.value->key.keyId, keyId);
    // The key was marked as published before closing, so it is now also the current key expected
    // on the server.
    EXPECT_EQ(again.value->expectedCurrentKeyId, keyId);
    const auto attempt = settle(store.attemptForPeer(kPeer));
    ASSERT_TRUE(attempt.succeeded() && attempt.value->has_value());
    EXPECT_EQ((*attempt.value)->requestId, requestId);

    // A failure inside the store's transaction reaches the caller.
    settle(vault->update(
        [&](chats::VaultTransaction &tx) { tx.write(store.recordKey(), chats::Json::array()); }));
    const auto damaged = settle(store.attempts());
    // A record of the wrong JSON type has to be a failure; an empty list would hide the damage.
    EXPECT_FALSE(damaged.succeeded());
    settle(vault->close());
}
