/*
 * Drives the greeting key store over a vault kept in memory, so a test can compare the raw JSON
 * record as well as the returned values. A prepared key first waits in the pending slot and
 * becomes current once it is marked published; a rotation does the same beside the current key,
 * and a revocation moves the current id to the revoked list. Devices meet through exported shared
 * records, public keys and encrypted greetings. Failures are compared by their exact message, so a
 * change of wording shows up here.
 */
#include "features/contact_requests/data/request_greeting_store.h"
#include "features/contact_requests/domain/request_greeting_failure.h"
#include "memory_request_vault.h"
#include "settle.h"

#include <gtest/gtest.h>

using namespace contact_requests;
using contact_requests::test::MemoryRequestVault;
using Json = RequestGreetingStore::Json;

namespace {

// Two different account ids. Records name the account they belong to, so putting kPeer into a
// record of kOwn makes it a foreign one; kPeer also serves as a key id that the store does not
// hold.
const std::string kOwn = "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d";
const std::string kPeer = "5e6f7a8b-9c0d-4e1f-a2b3-c4d5e6f7a8b9";

// The failure's message ("" on success) and whether it carried lostKey.
template <typename T> std::string failureOf(const testing_support::Outcome<T> &outcome)
{
    if (outcome.succeeded())
        return {};
    // A failure of another type gives a fixed text that equals none of the expected messages, so
    // the comparison in the test still fails.
    const auto failure = outcome.template failure<RequestGreetingFailure>();
    if (!failure)
        return "other failure";
    // The suffix lets one string comparison check both the text and the flag: a lost key reported
    // without the flag would compare unequal.
    return failure->message() + (failure->lostKey() ? " [lostKey]" : "");
}

// One installation with its own vault. The account defaults to kOwn, so two default devices are
// the same account on two machines and share nothing until a test imports a record.
struct Device
{
    explicit Device(std::string account = kOwn)
        : store(vault, std::move(account), SodiumRequestGreetingCrypto::create())
    { }
    // Parses the stored text anew on each call, so it shows what was really written. Before the
    // first write there is no entry and at() throws.
    Json record() const { return Json::parse(vault->entries.at(store.recordKey())); }
    std::optional<std::string> slot(const char *name) const
    {
        // contains() has to come first, because operator[] on a const object must not be given a
        // missing key. A missing slot and a JSON null both come back as nullopt.
        const Json r = record();
        return r.contains(name) && r[name].is_string() ? std::optional(r[name].get<std::string>())
                                                       : std::nullopt;
    }
    // Only prepares the key; it stays pending until the test calls markKeyPublished, so tests can
    // stop between the two steps.
    RequestKeyPublication publish(bool rotate = false)
    {
        auto prepared = settle(store.prepareKeyPublication(rotate));
        EXPECT_EQ(failureOf(prepared), "");
        return std::move(*prepared.value);
    }

    // Declared before store, since members are built in this order and store takes the vault in
    // its constructor.
    std::shared_ptr<MemoryRequestVault> vault = std::make_shared<MemoryRequestVault>();
    RequestGreetingStore store;
};

} // namespace

TEST(RequestGreetingStore, PublishesTheFirstKeyThroughThePendingSlot)
{
    Device d;
    EXPECT_TRUE(d.vault->entries.empty()) << "nothing is written until a change";
    EXPECT_EQ(settle(d.store.sharedKeys()).value->at("keys"), Json::object());

    const auto first = d.publish();
    EXPECT_EQ(first.expectedCurrentKeyId, std::nullopt);
    EXPECT_EQ(d.slot("pendingKeyId"), first.key.keyId);
    // Read directly rather than through slot(), which would hide the difference: with a pending
    // first key the member is present and null, not absent.
    EXPECT_TRUE(d.record().at("expectedCurrentKeyId").is_null());
    EXPECT_EQ(d.publish().key, first.key) << "an interrupted publication is repeated unchanged";

    ASSERT_EQ(failureOf(settle(d.store.markKeyPublished(first.key.keyId))), "");
    EXPECT_EQ(d.slot("currentKeyId"), first.key.keyId);
    EXPECT_FALSE(d.record().contains("pendingKeyId"));
    const std::string before = d.vault->entries.at(d.store.recordKey());
    // With a current key and no rotation asked for, preparing hands back that same key and names
    // its id as the expected current one.
    const auto again = d.publish();
    EXPECT_EQ(again.key, first.key);
    EXPECT_EQ(again.expectedCurrentKeyId, first.key.keyId);
    EXPECT_EQ(d.vault->entries.at(d.store.recordKey()), before) << "nothing written";
    // An id that is neither pending nor current is reported as a lost key instead of being
    // accepted.
    EXPECT_EQ(failureOf(settle(d.store.markKeyPublished(kPeer))),
        "Служебный ключ потерян. Автоматическая замена запрещена.");
}

TEST(RequestGreetingStore, APendingRotationSurvivesTheRevocationOfItsPredecessor)
{
    Device d;
    const auto k1 = d.publish().key.keyId;
    settle(d.store.markKeyPublished(k1));
    // The rotation leaves k1 current and adds k2 as pending, with k1 recorded as the key it is to
    // replace.
    const auto rotation = d.publish(true);
    EXPECT_EQ(rotation.expectedCurrentKeyId, k1);
    const auto k2 = rotation.key.keyId;

    ASSERT_EQ(failureOf(settle(d.store.prepareKeyRevocation())), "");
    // Preparation only marks k1 as being revoked; the id enters the revoked list when
    // markKeyRevoked confirms it.
    EXPECT_EQ(d.slot("revokingKeyId"), k1);
    ASSERT_EQ(failureOf(settle(d.store.markKeyRevoked(k1))), "");
    EXPECT_EQ(d.record().at("revoked"), Json::array({k1}));
    EXPECT_EQ(d.slot("currentKeyId"), std::nullopt);
    EXPECT_EQ(d.slot("revokingKeyId"), std::nullopt);
    EXPECT_EQ(d.slot("pendingKeyId"), k2);
    // The expected id named k1, which can no longer be current, so it is dropped while k2 stays
    // pending and can still be published below.
    EXPECT_FALSE(d.record().contains("expectedCurrentKeyId"));
    // A late confirmation for a revoked key must not bring it back as current.
    EXPECT_EQ(failureOf(settle(d.store.markKeyPublished(k1))), "Служебный ключ отозван.");
    ASSERT_EQ(failureOf(settle(d.store.markKeyPublished(k2))), "");
    EXPECT_EQ(d.slot("currentKeyId"), k2);
}

TEST(RequestGreetingStore, SharedRecordsFollowTheirRules)
{
    Device a;
    const auto k1 = a.publish().key.keyId;
    settle(a.store.markKeyPublished(k1));
    const auto k2 = a.publish(true).key.keyId;
    // The baseline has k1 as current, k2 as pending and k1 as the expected current id. The failing
    // cases each bend one rule of it.
    const Json good = *settle(a.store.sharedKeys()).value;
    // Edits a copy, so no case sees the changes of another.
    const auto edited = [&](auto edit) {
        Json copy = good;
        edit(copy);
        return copy;
    };
    const std::string broken = "Общие ключи приветствий повреждены.";
    const std::string badPublication = "Неверная публикация ключей приветствий.";
    const struct
    {
        const char *why;
        Json shared;
        // Lets validation accept an expected id whose key has been revoked and is no longer
        // current. The two cases with a lost predecessor differ only in this flag.
        bool recover;
        std::string failure;
    } cases[] = {
        {"as written", good, false, ""},
        {"another purpose", edited([](Json &j) { j["purpose"] = "other"; }), false, broken},
        {"another account", edited([](Json &j) { j["accountId"] = kPeer; }), false, broken},
        {"revoked names no key", edited([](Json &j) { j["revoked"] = Json::array({kPeer}); }),
            false, "Неверный отзыв ключей приветствий."},
        {"pending names a revoked key", edited([&](Json &j) { j["revoked"] = Json::array({k2}); }),
            false, badPublication},
        {"current equals pending", edited([&](Json &j) {
             // The expected id moves along with the current one, so they still agree and the only
             // rule left broken is that current and pending must differ.
             j["currentKeyId"] = k2;
             j["expectedCurrentKeyId"] = k2;
         }),
            false, badPublication},
        {"expected without pending", edited([&](Json &j) { j.erase("pendingKeyId"); }), false,
            badPublication},
        {"a lost predecessor, without recovery", edited([&](Json &j) {
             j.erase("currentKeyId");
             j["revoked"] = Json::array({k1});
         }),
            false, badPublication},
        {"a lost predecessor, recovered", edited([&](Json &j) {
             j.erase("currentKeyId");
             j["revoked"] = Json::array({k1});
         }),
            true, ""},
        {"a key entry of another id", edited([&](Json &j) { j["keys"][k1]["key"]["keyId"] = k2; }),
            false, "Служебный ключ повреждён."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        std::string failure;
        try {
            // Validation throws directly here, without a task. A valid record leaves the text
            // empty, and an exception of another type escapes and fails the test.
            a.store.validatedShared(c.shared, c.recover);
        } catch (const RequestGreetingFailure &e) {
            failure = e.message();
        }
        EXPECT_EQ(failure, c.failure);
    }

    // Imported with recovery, the stale expected id is not kept.
    Device b;
    const Json lost = edited([&](Json &j) {
        j.erase("currentKeyId");
        j["revoked"] = Json::array({k1});
    });
    ASSERT_EQ(failureOf(settle(b.store.importShared(lost, 3, 1))), "");
    EXPECT_EQ(b.slot("pendingKeyId"), k2);
    EXPECT_FALSE(b.record().contains("expectedCurrentKeyId"));
}

TEST(RequestGreetingStore, ImportsKeepOrderAgainstOlderRevisionsAndConflicts)
{
    Device a;
    const auto k1 = a.publish().key.keyId;
    const Json shared = *settle(a.store.sharedKeys()).value;

    Device b;
    // The numbers are the generation and the revision, compared in that order: after (2, 5), the
    // pair (2, 4) is older and refused, while (3, 1) is newer despite its smaller revision.
    ASSERT_EQ(failureOf(settle(b.store.importShared(shared, 2, 5))), "");
    EXPECT_EQ(b.slot("pendingKeyId"), k1);
    EXPECT_EQ(b.record().at("sharedRevision"), 5);
    EXPECT_EQ(failureOf(settle(b.store.importShared(shared, 2, 5))), "") << "the same again";
    EXPECT_EQ(failureOf(settle(b.store.importShared(shared, 2, 4))),
        "Сервер вернул старые ключи приветствий.");
    EXPECT_EQ(failureOf(settle(b.store.importShared(shared, 3, 1))), "") << "a new generation";

    // The same key id with another seed.
    Json forged = shared;
    const auto other = SodiumRequestGreetingCrypto::create()->generateKey();
    // Keeps the id k1 but takes the public key and seed of a fresh pair, so the entry agrees with
    // itself and clashes only with the k1 already stored. Revision 2 in generation 3 is newer than
    // the last import, so the order check does not refuse it first.
    RequestKeyMaterial swapped {{k1, other.key.publicKey, 1}, other.seed};
    forged["keys"][k1] = swapped.toJson();
    EXPECT_EQ(
        failureOf(settle(b.store.importShared(forged, 3, 2))), "Конфликт ключей приветствий.");
}

TEST(RequestGreetingStore, AMissingSharedRecordIsTold)
{
    Device a;
    const auto k1 = a.publish().key;
    settle(a.store.markKeyPublished(k1.keyId));

    Device b;
    // With no key known on either side, a missing shared record is the normal state of a new
    // account.
    EXPECT_EQ(failureOf(settle(b.store.checkMissingShared(1, std::nullopt))), "");
    EXPECT_EQ(failureOf(settle(b.store.checkMissingShared(1, k1))),
        "Служебный ключ потерян. Автоматическая замена запрещена. [lostKey]");
    EXPECT_TRUE(b.vault->entries.empty()) << "no replacement key is made";

    ASSERT_EQ(
        failureOf(settle(b.store.importShared(*settle(a.store.sharedKeys()).value, 1, 1))), "");
    // Device b now holds k1 from generation 1. A record missing in the later generation 2 is
    // accepted, but missing in generation 1, where it was already imported, it is a failure.
    EXPECT_EQ(failureOf(settle(b.store.checkMissingShared(2, k1))), "");
    EXPECT_EQ(failureOf(settle(b.store.checkMissingShared(1, k1))),
        "Ключи приветствий недоступны. Откройте обновлённое исходное устройство.");
}

TEST(RequestGreetingStore, AttemptsAreStoredOncePerRecipientAndGreetingsOpen)
{
    Device vera(kOwn);
    Device oleg(kPeer);
    EXPECT_EQ(failureOf(settle(vera.store.prepareAttempt("hi", kOwn, std::nullopt))),
        "Нельзя отправить запрос самому себе.");
    const auto olegKey = oleg.publish().key;
    settle(oleg.store.markKeyPublished(olegKey.keyId));
    // Oleg's key is published but Vera has none yet, and a greeting needs both.
    EXPECT_EQ(failureOf(settle(vera.store.prepareAttempt("hi", kPeer, olegKey))),
        "Для приветствия нужны опубликованные служебные ключи обоих пользователей.");
    const auto first = vera.publish().key;
    settle(vera.store.markKeyPublished(first.keyId));
    // The first key is still current, yet a pending rotation blocks new attempts until it is
    // published.
    const auto veraKey = vera.publish(true).key;
    EXPECT_EQ(failureOf(settle(vera.store.prepareAttempt("hi", kPeer, olegKey))),
        "Сначала завершите публикацию служебного ключа.");
    settle(vera.store.markKeyPublished(veraKey.keyId));

    const auto attempt = settle(vera.store.prepareAttempt("  привет  ", kPeer, olegKey));
    ASSERT_EQ(failureOf(attempt), "");
    ASSERT_TRUE(attempt.value->greeting);
    // Attempts are kept per recipient, so the second text is ignored and the first request id and
    // ciphertext come back.
    const auto repeated = settle(vera.store.prepareAttempt("other text", kPeer, olegKey));
    EXPECT_EQ(*repeated.value, *attempt.value) << "the stored attempt, not a new one";
    EXPECT_EQ(settle(vera.store.attempts()).value->size(), 1u);

    const auto &g = *attempt.value->greeting;
    // Recipient and sender are passed in the same order on both sides; the store decrypts with
    // whichever of the two keys it holds. The result has lost the spaces around the text.
    const auto opened
        = settle(oleg.store.decrypt(g, kPeer, olegKey, attempt.value->requestId, kOwn, veraKey));
    ASSERT_EQ(failureOf(opened), "");
    EXPECT_EQ(*opened.value, "привет");
    const auto own
        = settle(vera.store.decrypt(g, kPeer, olegKey, attempt.value->requestId, kOwn, veraKey));
    EXPECT_EQ(*own.value, "привет") << "the sender reads its own greeting";

    // The same greeting opened a moment ago; once its recipient key is revoked, the store refuses
    // it.
    settle(oleg.store.prepareKeyRevocation());
    settle(oleg.store.markKeyRevoked(olegKey.keyId));
    EXPECT_EQ(failureOf(settle(
                  oleg.store.decrypt(g, kPeer, olegKey, attempt.value->requestId, kOwn, veraKey))),
        "Служебный ключ этого приветствия отозван.");

    ASSERT_EQ(failureOf(settle(vera.store.completeAttempt(attempt.value->requestId))), "");
    // The outer value is the outcome's, the inner optional is the attempt itself, so this checks a
    // successful lookup that finds nothing.
    EXPECT_EQ(*settle(vera.store.attemptForPeer(kPeer)).value, std::nullopt);
}

TEST(RequestGreetingStore, DamagedRecordsAndLostWritesAreFailures)
{
    const struct
    {
        const char *why;
        std::string stored;
    } cases[] = {
        {"not JSON", "{"},
        {"version 2",
            R"({"version":2,"accountId":")" + kOwn + R"(","keys":{},"attempts":{},"revoked":[]})"},
        {"another account",
            R"({"version":1,"accountId":")" + kPeer + R"(","keys":{},"attempts":{},"revoked":[]})"},
        {"keys as a list",
            R"({"version":1,"accountId":")" + kOwn + R"(","keys":[],"attempts":{},"revoked":[]})"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        Device d;
        // Written straight into the vault, past the store's own checks, so the store meets the
        // damage when it reads.
        d.vault->entries[d.store.recordKey()] = c.stored;
        EXPECT_EQ(failureOf(settle(d.store.prepareKeyPublication(false))),
            "Хранилище запросов повреждено.");
    }
    Device d;
    // The vault drops the next write without an error, so the store can notice the loss only by
    // reading the record back.
    d.vault->loseWrites = 1;
    EXPECT_EQ(failureOf(settle(d.store.prepareKeyPublication(false))),
        "Не удалось проверить сохранение запросов.");
}
