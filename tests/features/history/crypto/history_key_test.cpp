/*
 * Covers the history key object: what it seals and opens, which ids each ciphertext is bound to,
 * and how it closes. It derives one key per chat from the account's key, caches it, and uses it
 * under labels that name the account, the chat and either the generation or the record. Results
 * are compared with boxes from an independent tool and with boxes the tests seal by hand. Disposal
 * is final: operations on the key afterwards fail with one fixed message.
 */
#include "core/encoding/base64.h"
#include "features/history/crypto/history_crypto.h"
#include "features/history/crypto/history_key.h"
#include "history_test_support.h"
#include "history_vectors.h"

#include <nlohmann/json.hpp>

namespace history::test {
namespace {

const char kDamaged[] = "Зашифрованные данные истории повреждены.";
const char kClosed[] = "Ключ истории закрыт.";

// Each call makes a separate key object with its own chat-key cache over the same secret bytes;
// only the generation can differ.
std::shared_ptr<HistoryKey> vectorKey(std::int64_t generation = kGeneration)
{
    return std::make_shared<HistoryKey>(
        kAccount, generation, secretHex(kHistoryKeyHex), HistoryCrypto::instance());
}

TEST(HistoryKey, ReadsWhatTheIndependentToolSealed)
{
    const auto key = vectorKey();
    EXPECT_EQ(key->decryptState(kPeer, kStateCiphertext).dump(), kStatePlain);
    EXPECT_EQ(key->decryptRecord(kPeer, kRecordId, kRecordCiphertext).dump(), kRecordPlain);
    EXPECT_EQ(toHex(key->open(kVaultSealed).view()), kVaultKeyHex);
    // The per-chat key is the labelled derivation, cached on first use.
    ASSERT_EQ(key->chatKeysForTest().count(kPeer), 1u);
    EXPECT_EQ(toHex(key->chatKeysForTest().at(kPeer).view()), kChatKeyHex);
}

TEST(HistoryKey, BindsStatesToTheGenerationAndRecordsToTheirIds)
{
    const auto key = vectorKey();
    // Has the same secret bytes as key, so when it cannot open a state, the cause is the
    // generation in the label and not another key.
    const auto other = vectorKey(kGeneration + 1);
    const JsonMap state = JsonMap::parse(kStatePlain);
    const auto sealedState = key->encryptState(kPeer, state);
    EXPECT_EQ(vectorKey()->decryptState(kPeer, sealedState), state);
    EXPECT_EQ(failureOf([&] { other->decryptState(kPeer, sealedState); }), kDamaged);
    EXPECT_EQ(failureOf([&] { key->decryptState(kRecordId, sealedState); }), kDamaged);

    const JsonMap record = JsonMap::parse(kRecordPlain);
    const auto sealedRecord = key->encryptRecord(kPeer, kRecordId, record);
    EXPECT_EQ(other->decryptRecord(kPeer, kRecordId, sealedRecord), record); // across generations
    EXPECT_EQ(failureOf([&] { key->decryptRecord(kPeer, kPeer, sealedRecord); }), kDamaged);
    // Swapping the peer changes both the chat key and the label, so a record cannot be moved to
    // another chat any more than to another id.
    EXPECT_EQ(failureOf([&] { key->decryptRecord(kRecordId, kRecordId, sealedRecord); }), kDamaged);
}

TEST(HistoryKey, SealsTheVaultKeyAsNinetySixCharacters)
{
    const auto key = vectorKey();
    const auto vault = filled(0x42);
    const auto sealed = key->seal(vault.view());
    // 32 key bytes and 40 of overhead are 72 bytes, which Base64 turns into 72 / 3 * 4 = 96
    // characters without padding.
    EXPECT_EQ(sealed.size(), 96u);
    EXPECT_EQ(key->open(sealed), vault);
    EXPECT_EQ(failureOf([&] { key->open("not base64!"); }), "Ключ хранилища повреждён.");
    // Valid Base64 of the right length, so it passes decoding and fails only when the box is
    // opened.
    EXPECT_EQ(failureOf([&] { key->open(std::string(96, 'A')); }), kDamaged);
}

TEST(HistoryKey, RefusesPlaintextsThatAreNotObjects)
{
    const auto key = vectorKey();
    const auto crypto = HistoryCrypto::instance();
    const auto chatKey = fromHex(kChatKeyHex);
    // Valid JSON, but an array. It is sealed by hand with the right chat key and labels, so
    // decryption succeeds and only the check for an object can refuse it.
    const std::string array = "[1,2]";
    const std::vector<std::uint8_t> plain(array.begin(), array.end());
    const auto stateBox = core::base64::encode(crypto->seal(chatKey, plain,
        std::string("vesk/chat-state/v1:") + kAccount + ":" + kPeer + ":"
            + std::to_string(kGeneration)));
    // The record label ends in the record id where the state label ends in the generation, which
    // is why records can be read across generations and states cannot.
    const auto recordBox = core::base64::encode(crypto->seal(chatKey, plain,
        std::string("vesk/history/v1:") + kAccount + ":" + kPeer + ":" + kRecordId));
    EXPECT_EQ(failureOf([&] { key->decryptState(kPeer, stateBox); }), "Состояние чата повреждено.");
    EXPECT_EQ(failureOf([&] { key->decryptRecord(kPeer, kRecordId, recordBox); }),
        "Запись истории повреждена.");
    EXPECT_EQ(failureOf([&] { key->decryptRecord(kPeer, kRecordId, "%%%"); }),
        "Запись истории повреждена.");
    // Broken Base64 in a state comes through as the decoder's own FormatError, whereas a record
    // turns it into the history's message. Callers that handle both have to expect the difference.
    EXPECT_THROW(key->decryptState(kPeer, "%%%"), core::FormatError);
}

TEST(HistoryKey, DisposeWipesEverythingAndClosesForEver)
{
    const auto key = vectorKey();
    key->decryptState(kPeer, kStateCiphertext);
    auto first = key->exportForLink();
    auto second = key->exportForLink();
    EXPECT_EQ(first, second);
    EXPECT_NE(first.data(), second.data());
    // Each export is a copy of its own, so wiping one must leave the other, and the key itself,
    // untouched.
    first.clear();
    EXPECT_EQ(toHex(second.view()), kHistoryKeyHex);

    key->dispose();
    // A second call must be harmless, since more than one owner may dispose of the key.
    key->dispose();
    // The key bytes are overwritten with zeros, not just released, and the derived chat keys are
    // dropped with them.
    EXPECT_TRUE(std::all_of(key->keyBytesForTest().begin(), key->keyBytesForTest().end(),
        [](auto b) { return b == 0; }));
    EXPECT_TRUE(key->chatKeysForTest().empty());
    EXPECT_EQ(failureOf([&] { key->exportForLink(); }), kClosed);
    // The exported copy is still usable after disposal; the refusal comes from the closed key, not
    // from its input.
    EXPECT_EQ(failureOf([&] { key->seal(second.view()); }), kClosed);
    EXPECT_EQ(failureOf([&] { key->encryptState(kPeer, JsonMap::object()); }), kClosed);
    EXPECT_EQ(failureOf([&] { key->decryptState(kPeer, kStateCiphertext); }), kClosed);
    EXPECT_EQ(failureOf([&] { key->decryptRecord(kPeer, kRecordId, kRecordCiphertext); }), kClosed);
    // The Base64 check comes first for records.
    EXPECT_EQ(failureOf([&] { key->decryptRecord(kPeer, kRecordId, "%%%"); }),
        "Запись истории повреждена.");
}

} // namespace
} // namespace history::test
