// Two devices of one account against the stand-in server: the history key through the server
// share, chat states and records written by one and read by the other, concurrent writes merged,
// and a restart that unlocks again whatever the keychain does.
#include "core/storage/memory_key_value_store.h"
#include "core/time/utc_time.h"
#include "features/history/application/chat_states.h"
#include "features/history/application/history_providers.h"
#include "features/history/application/history_records.h"
#include "features/history/crypto/history_crypto.h"
#include "features/history/crypto/history_key.h"
#include "features/history/data/history_keys.h"
#include "server_fixture.h"

namespace history::test {
namespace {

using Op = core::MemoryKeyValueStore::Operation;
using Fault = core::MemoryKeyValueStore::Fault;

// Each device is a keychain store plus a device secret. The stores live as long as the test, while
// HistoryKeys objects are made anew for each step, so building another one over the same store
// stands for a restart of the app.
class TwoDevices : public HistoryServerTest
{
protected:
    std::shared_ptr<core::MemoryKeyValueStore> storeA
        = std::make_shared<core::MemoryKeyValueStore>();
    std::shared_ptr<core::MemoryKeyValueStore> storeB
        = std::make_shared<core::MemoryKeyValueStore>();

    HistoryKeys keysOf(std::shared_ptr<core::MemoryKeyValueStore> store, const std::string &secret)
    {
        HistoryKeys::Options options;
        options.newHistoryCheck = soleDeviceCheck(client(), secret);
        return HistoryKeys(accountId, store, gateway(secret), HistoryCrypto::instance(), options);
    }

    // Takes the keys by value so that they live until settle has run the coroutine to its end. On
    // failure it records the message and returns null, which does not stop the test; callers must
    // check the pointer before using it.
    std::shared_ptr<HistoryKey> unlock(HistoryKeys keys)
    {
        auto outcome = settle(keys.unlock());
        if (!outcome.succeeded()) {
            const auto failure = historyFailure(outcome);
            ADD_FAILURE() << "unlock: " << (failure ? failure->message() : "other failure");
            return nullptr;
        }
        return *outcome.value;
    }

    // Device A starts the history; device B receives the key (as linking hands it over).
    std::pair<std::shared_ptr<HistoryKey>, std::shared_ptr<HistoryKey>> linked()
    {
        auto a = unlock(keysOf(storeA, secretA));
        if (!a)
            return {};
        // The key and its generation are passed on together, as the imported copy has to match
        // both. The temporary HistoryKeys lives until the end of this full expression, thus
        // through the whole settle call.
        const auto imported
            = settle(keysOf(storeB, secretB).importKey(a->exportForLink(), a->generation()));
        EXPECT_TRUE(imported.succeeded());
        // B's key comes from a separate unlock, not from the import's result, so it also proves
        // that the import left something to unlock with.
        return {a, unlock(keysOf(storeB, secretB))};
    }
};

// Follows one key through linking, a restart and a lost keychain record. The count of DELETE
// requests has to stay at 1 throughout, since a second one would mean that the server history was
// wiped again.
TEST_F(TwoDevices, ShareTheHistoryKeyThroughTheServerShareAndUnlockAgainAfterARestart)
{
    const auto [a, b] = linked();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->exportForLink(), b->exportForLink());
    EXPECT_EQ(a->generation(), b->generation());
    // Neither device's keychain alone opens it: the records differ (own device halves).
    EXPECT_NE(storeA->peek(HistoryKeys::deviceKeyName(accountId)),
        storeB->peek(HistoryKeys::deviceKeyName(accountId)));

    // Restart: fresh stores objects over the same keychains.
    const auto again = unlock(keysOf(storeA, secretA));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->exportForLink(), a->exportForLink());
    EXPECT_EQ(requests("DELETE", "/api/v1/history"), 1); // only the first creation's

    // With two devices, an emptied keychain never starts a new history, nor offers one: the
    // key is to be linked from the other device.
    storeA->injectAlways(Op::Read, Fault::Absent, HistoryKeys::wrappedKeyName(accountId));
    // Only the wrapped key's record is hidden here; no fault is set on A's device half. The
    // failure must not say destroyed, because B still holds a working key.
    const auto refused = settle(keysOf(storeA, secretA).unlock());
    ASSERT_TRUE(historyFailure(refused));
    EXPECT_EQ(historyFailure(refused)->message(),
        "Ключ истории уже существует. Подключите устройство через QR.");
    EXPECT_FALSE(historyFailure(refused)->destroyed());
    EXPECT_EQ(requests("DELETE", "/api/v1/history"), 1);
}

TEST_F(TwoDevices, AFailingKeychainNeverDestroysTheServerHistory)
{
    const auto [a, b] = linked();
    ASSERT_TRUE(a && b);
    // Two records times two faults: the wrapped key and the device half are each reported missing
    // once and fail to read once.
    const struct
    {
        const char *why;
        Op operation;
        Fault fault;
        std::string key;
    } points[] = {
        {"record reads absent", Op::Read, Fault::Absent, HistoryKeys::wrappedKeyName(accountId)},
        {"record read fails", Op::Read, Fault::Fail, HistoryKeys::wrappedKeyName(accountId)},
        {"device half reads absent", Op::Read, Fault::Absent,
            HistoryKeys::deviceKeyName(accountId)},
        {"device half read fails", Op::Read, Fault::Fail, HistoryKeys::deviceKeyName(accountId)},
    };
    for (const auto &p : points) {
        SCOPED_TRACE(p.why);
        storeA->injectAlways(p.operation, p.fault, p.key);
        (void)settle(keysOf(storeA, secretA).unlock());
        // Whether A's unlock succeeded does not matter here. The fault is lifted so that the next
        // row meets only its own.
        storeA->clearFaults();
        EXPECT_EQ(requests("DELETE", "/api/v1/history"), 1);
        // Getting A's original key back through B shows that the server side survived A's failure.
        const auto after = unlock(keysOf(storeB, secretB));
        ASSERT_TRUE(after);
        EXPECT_EQ(after->exportForLink(), a->exportForLink());
    }
}

TEST_F(TwoDevices, SeeEachOthersStatesAndRecordsAndMergeConcurrentWrites)
{
    const auto [a, b] = linked();
    ASSERT_TRUE(a && b);
    const auto peer = uuid();
    const auto messageId = uuid();
    ChatStates statesA(a, gateway(secretA)), statesB(b, gateway(secretB));
    HistoryRecords recordsA(a, gateway(secretA)), recordsB(b, gateway(secretB));

    const JsonMap state = JsonMap::parse(R"({"version":1,"signal":{"session":"AAEC"}})");
    ASSERT_TRUE(settle(statesA.put(peer, state, 0)).succeeded());
    const auto seen = settle(statesB.get(peer));
    ASSERT_TRUE(seen.succeeded() && *seen.value);
    EXPECT_EQ((*seen.value)->content, state);
    // The last argument is the revision the writer believes is stored, 0 when there is none yet.
    // The same call fails the second time even with equal content: the first put moved the state
    // past 0, and a chat state is refused on a mismatch, not merged.
    const auto stale = settle(statesA.put(peer, state, 0));
    ASSERT_TRUE(historyFailure(stale));
    EXPECT_TRUE(historyFailure(stale)->conflict());

    JsonMap message = {{"id", messageId}, {"text", "привет"}};
    const auto created = settle(recordsA.create(peer, messageId, message));
    ASSERT_TRUE(created.succeeded());
    const auto changes = settle(recordsB.changes(0, peer));
    ASSERT_TRUE(changes.succeeded());
    ASSERT_EQ(changes.value->entries.size(), 1u);
    EXPECT_EQ(changes.value->entries[0].content, message);

    // A edits while B reacts, both from revision 1.
    JsonMap edited = message;
    edited["text"] = "привет!";
    edited["editSequence"] = 1;
    JsonMap reacted = message;
    reacted["reactions"] = {{accountId, "👍"}};
    reacted["reactionSequences"] = {{accountId, 1}};
    // A's edit is written on revision 1 and makes it 2. B also names 1, which is now stale, so its
    // put is merged with A's version, with message as the common base, and lands as revision 3.
    ASSERT_TRUE(settle(recordsA.put(peer, messageId, edited, message, 1)).succeeded());
    const auto merged = settle(recordsB.put(peer, messageId, reacted, message, 1));
    ASSERT_TRUE(merged.succeeded());
    EXPECT_EQ(merged.value->revision, 3);
    const auto read = settle(recordsA.get(peer, messageId));
    ASSERT_TRUE(read.succeeded() && *read.value);
    EXPECT_EQ((*read.value)->content["text"], "привет!");
    EXPECT_EQ((*read.value)->content["reactions"][accountId], "👍");

    const auto page = settle(recordsB.page(peer, 0));
    ASSERT_TRUE(page.succeeded());
    ASSERT_EQ(page.value->entries.size(), 1u);
    // The sequence counts writes, not records: create, edit and merge bring it to 3, while the
    // page lists the one record they all touched.
    EXPECT_EQ(page.value->latestSequence, 3);
}

TEST_F(TwoDevices, AnExpiredRecordIsPurgedForBoth)
{
    const auto [a, b] = linked();
    ASSERT_TRUE(a && b);
    const auto peer = uuid();
    const auto messageId = uuid();
    HistoryRecords recordsA(a, gateway(secretA)), recordsB(b, gateway(secretB));
    // One second (1,000,000 microseconds) before now, so the record is already expired when it is
    // written.
    const auto past = core::UtcTime::fromMicroseconds(
        core::UtcTime::now().microsecondsSinceEpoch() - 1'000'000);
    JsonMap message = {{"id", messageId}, {"text", "исчезнет"}, {"expiresAt", past.toIso8601()}};
    ASSERT_TRUE(settle(recordsA.create(peer, messageId, message)).succeeded());

    // B finds it expired and deletes it on the server.
    const auto changes = settle(recordsB.changes(0, peer));
    // Neither create nor changes holds back an expired record, so the reader has to compare
    // expiresAt with the clock and remove the record, as the steps below do by hand.
    ASSERT_TRUE(changes.succeeded());
    ASSERT_EQ(changes.value->entries.size(), 1u);
    const auto expiry
        = core::UtcTime::parse(changes.value->entries[0].content["expiresAt"].get<std::string>());
    ASSERT_LT(expiry, core::UtcTime::now());
    ASSERT_TRUE(settle(recordsB.remove(messageId)).succeeded());

    const auto marks = settle(gateway(secretA)->deletions(0));
    ASSERT_TRUE(marks.succeeded());
    ASSERT_EQ(marks.value->entries.size(), 1u);
    EXPECT_EQ(marks.value->entries[0].recordId, messageId);
    const auto gone = settle(recordsA.get(peer, messageId));
    ASSERT_TRUE(gone.succeeded());
    // A missing record is a successful read with an empty value, not a failure.
    EXPECT_FALSE(*gone.value);
    // A late edit from A never brings it back.
    JsonMap later = message;
    later["text"] = "правка";
    // Revision 1 was right when A last saw the record, but the deletion wins over it. The failure
    // says gone, so the edit is neither merged nor stored as a new record.
    const auto refused = settle(recordsA.put(peer, messageId, later, message, 1));
    ASSERT_TRUE(historyFailure(refused));
    EXPECT_TRUE(historyFailure(refused)->gone());
    EXPECT_FALSE(*settle(recordsB.get(peer, messageId)).value);
}

TEST_F(TwoDevices, TheNewHistoryCheckAsksTheServersDeviceList)
{
    const auto [a, b] = linked(); // both devices have been seen by now
    ASSERT_TRUE(a && b);
    // The first call only builds the check; the second pair of parentheses runs it. False means
    // that the account has other devices.
    const auto two = settle(soleDeviceCheck(client(), secretA)());
    ASSERT_TRUE(two.succeeded());
    EXPECT_EQ(*two.value, false);
    const struct
    {
        int status;
        std::string message;
        bool temporary;
    } failures[] = {
        {503, "Нет связи с сервером. Переписка откроется, когда он станет доступен.", true},
        {404, "Нет связи с сервером. Переписка откроется, когда он станет доступен.", false},
        // Every failed device list is the same sentence, the account's refusal too.
        {401, "Нет связи с сервером. Переписка откроется, когда он станет доступен.", false},
    };
    for (const auto &f : failures) {
        SCOPED_TRACE(f.status);
        server().answerNext("GET", "/api/v1/devices", f.status, QJsonObject {{"ok", false}});
        const auto outcome = settle(soleDeviceCheck(client(), secretA)());
        ASSERT_TRUE(historyFailure(outcome));
        EXPECT_EQ(historyFailure(outcome)->message(), f.message);
        EXPECT_EQ(historyFailure(outcome)->temporary(), f.temporary);
    }
    // Status 200 is not enough: with ok false the empty list must not be read as "no other
    // devices", so the check fails instead of giving an answer.
    server().answerNext(
        "GET", "/api/v1/devices", 200, QJsonObject {{"ok", false}, {"devices", QJsonArray {}}});
    const auto refused = settle(soleDeviceCheck(client(), secretA)());
    ASSERT_TRUE(historyFailure(refused));
    EXPECT_EQ(historyFailure(refused)->message(), "Не удалось проверить устройства аккаунта.");
}

} // namespace
} // namespace history::test
