/*
 * Checks how history records are sealed, written against an expected revision and verified when
 * they come back. The fixture pairs a real key with a fake server whose rows, sequence counter,
 * queued failures and tamper hooks a test can change between calls. A write that conflicts fetches
 * the newer copy, merges and writes again, within a limit; reads go through a single get, a chat
 * page or the change feed, which check ids, generation, order and cursor before they hand entries
 * out. The table tests start from sound data and spoil it, so that the message can be traced to
 * one check.
 */
#include "fake_gateway.h"
#include "features/history/application/history_records.h"
#include "features/history/crypto/history_crypto.h"
#include "features/history/crypto/history_key.h"
#include "history_test_support.h"
#include "history_vectors.h"

namespace history::test {
namespace {

// A second record id beside kRecordId. One case below also uses it as a foreign peer id.
const std::string kOtherRecord = "5b6c7d8e-9f0a-4b1c-9d2e-3f4a5b6c7d8e";

// Declaration order matters: records is initialised from key and gateway, so both have to be
// declared before it.
struct RecordsFixture
{
    std::shared_ptr<FakeGateway> gateway = std::make_shared<FakeGateway>();
    std::shared_ptr<HistoryKey> key = std::make_shared<HistoryKey>(
        kAccount, kGeneration, secretHex(kHistoryKeyHex), HistoryCrypto::instance());
    HistoryRecords records {key, gateway};

    // Puts the fake server at the key's own generation. Records of another generation are refused,
    // so a test that wants a mismatch moves one side afterwards.
    RecordsFixture() { gateway->holdKey(kGeneration, std::vector<std::uint8_t>(32, 5)); }

    // An edit sequence of 0 leaves the field out altogether, so an unedited message has just its
    // id and text.
    JsonMap message(const char *text, std::int64_t editSequence = 0) const
    {
        JsonMap m = {{"id", kRecordId}, {"text", text}};
        if (editSequence)
            m["editSequence"] = editSequence;
        return m;
    }
    // What another device stores directly on the server.
    void storeElsewhere(const JsonMap &content)
    {
        // For a new id, operator[] makes an empty row with revision 0, so the write becomes
        // revision 1. Braces evaluate from left to right, so the sequence is raised before the
        // creation sequence reads it: with the counter at 4, a new row gets 5 for both. A later
        // write raises revision and sequence but keeps the creation sequence.
        auto &held = gateway->recordStore[kRecordId];
        held = {kRecordId, kPeer, kGeneration, held.revision + 1, ++gateway->sequence,
            held.revision ? held.createdSequence : gateway->sequence,
            key->encryptRecord(kPeer, kRecordId, content), std::nullopt};
    }
};

TEST(HistoryRecords, MergesAfterConflictsAndGivesUpAfterThreeAttempts)
{
    RecordsFixture f;
    const auto created = settle(f.records.create(kPeer, kRecordId, f.message("hi")));
    ASSERT_TRUE(created.succeeded());
    // The content the edit starts from. The merge needs it to tell this device's changes from
    // those made elsewhere.
    const auto base = created.value->content;

    // Another device adds a reaction twice while this one edits.
    f.storeElsewhere(JsonMap::parse(std::string(R"({"id":")") + kRecordId
        + R"(","text":"hi","reactions":{"u":"👍"},"reactionSequences":{"u":1}})"));
    // The create made revision 1 and the other device revision 2, so a write that expects 1
    // conflicts. The newer copy is fetched once and merged: the text comes from this edit, the
    // reaction from the other device.
    const auto edited = settle(f.records.put(kPeer, kRecordId, f.message("hello", 1), base, 1));
    ASSERT_TRUE(edited.succeeded());
    EXPECT_EQ(edited.value->content["text"], "hello");
    EXPECT_EQ(edited.value->content["reactions"]["u"], "👍");
    EXPECT_EQ(f.gateway->putCalls, 3); // create, conflict, merged write
    EXPECT_EQ(f.gateway->getCalls, 1);

    f.gateway->putCalls = f.gateway->getCalls = 0;
    // One queued conflict for each attempt the write is allowed. After the third it gives up with
    // its own message instead of passing the conflict on.
    for (int i = 0; i < 3; ++i)
        f.gateway->putFailures.push_back(
            HistoryFailure("Запись истории изменена раньше.", {.conflict = true}));
    const auto refused = settle(f.records.put(
        kPeer, kRecordId, f.message("again", 2), edited.value->content, edited.value->revision));
    ASSERT_TRUE(historyFailure(refused));
    EXPECT_EQ(historyFailure(refused)->message(), "Запись истории не удалось сохранить.");
    EXPECT_EQ(f.gateway->putCalls, 3);
    // The newer copy is fetched after each refusal, the last one included.
    EXPECT_EQ(f.gateway->getCalls, 3);
}

TEST(HistoryRecords, NeverBringsBackARecordDeletedElsewhere)
{
    RecordsFixture f;
    const auto created = settle(f.records.create(kPeer, kRecordId, f.message("hi")));
    ASSERT_TRUE(created.succeeded());
    f.gateway->putFailures.push_back(
        HistoryFailure("Запись истории изменена раньше.", {.conflict = true}));
    // Removes the record between the refused write and the fetch that follows it. The merge then
    // finds nothing to merge with, and the write has to end as gone instead of creating the record
    // again.
    f.gateway->beforeGet = [&] { f.gateway->recordStore.erase(kRecordId); };
    const auto outcome
        = settle(f.records.put(kPeer, kRecordId, f.message("edit", 1), created.value->content, 1));
    ASSERT_TRUE(historyFailure(outcome));
    EXPECT_TRUE(historyFailure(outcome)->gone());
    EXPECT_EQ(f.gateway->putCalls, 2); // the create and the refused write: nothing written again
    EXPECT_FALSE(f.gateway->recordStore.count(kRecordId));
}

TEST(HistoryRecords, RetriesWhenTheStoredCopyDiffersAndStopsOnOtherFailures)
{
    RecordsFixture f;
    // Counts the answers passed through the hook. Only the first is altered, so the second write's
    // answer matches and the put succeeds.
    int tampered = 0;
    f.gateway->tamperPut = [&](HistoryRecordWire &wire) {
        if (tampered++ == 0) // the first answer comes back with 1.0 for 1: not the same text
            wire.ciphertext = f.key->encryptRecord(kPeer, kRecordId,
                JsonMap::parse(std::string(R"({"id":")") + kRecordId + R"(","n":1.0})"));
    };
    JsonMap content = {{"id", kRecordId}, {"n", 1}};
    // No base and an expected revision of 0 are what a record not yet on the server is written
    // with.
    const auto stored = settle(f.records.put(kPeer, kRecordId, content, std::nullopt, 0));
    ASSERT_TRUE(stored.succeeded());
    // The first answer held other content than was sent, which led to one more write and not to a
    // failure.
    EXPECT_EQ(f.gateway->putCalls, 2);

    f.gateway->putFailures.push_back(
        HistoryFailure("Запись истории изменена раньше.", {.gone = true}));
    const auto gone
        = settle(f.records.put(kPeer, kRecordId, content, std::nullopt, stored.value->revision));
    ASSERT_TRUE(historyFailure(gone));
    EXPECT_TRUE(historyFailure(gone)->gone());
    // Just one call more than before: a failure that is no conflict is passed on without another
    // attempt.
    EXPECT_EQ(f.gateway->putCalls, 3);
}

TEST(HistoryRecords, ChecksEveryRecordAndPageItReads)
{
    // Each case spoils a server that holds two sound records, kRecordId with sequence 1 and
    // kOtherRecord with sequence 2. The message shows which check caught it, and so also which of
    // two checks runs first.
    const struct
    {
        const char *why;
        std::function<void(RecordsFixture &)> arrange;
        bool changes; // the change feed, else a chat page
        std::string message;
    } cases[] = {
        {"a record of another generation",
            [](auto &f) { f.gateway->recordStore[kRecordId].keyGeneration = kGeneration - 1; },
            true, "История уничтожена на сервере."},
        {"a record whose content names another id",
            [](auto &f) {
                // Sealed under the row's own id, so the box opens and the id inside the content is
                // what gives it away.
                f.gateway->recordStore[kRecordId].ciphertext
                    = f.key->encryptRecord(kPeer, kRecordId, {{"id", kOtherRecord}});
            },
            true, "Запись истории повреждена."},
        {"a photo that is not the server's",
            [](auto &f) {
                JsonMap photo = {{"v", 1}, {"id", "p1"}, {"key", "k"}, {"width", 1}, {"height", 1},
                    {"byteLength", 1}};
                // Sealed with the right key and label, so decryption passes and the photo check is
                // what refuses the record.
                f.gateway->recordStore[kRecordId].ciphertext
                    = f.key->encryptRecord(kPeer, kRecordId, {{"id", kRecordId}, {"photo", photo}});
                f.gateway->recordStore[kRecordId].photoId = "p2";
            },
            true, "Привязка фотографии в истории повреждена."},
        {"a changes page whose cursor runs ahead",
            [](auto &f) { f.gateway->tamperPage = [](auto &p) { p.nextCursor += 5; }; }, true,
            "Неверная страница изменений истории."},
        {"a changes page out of order",
            [](auto &f) {
                // The records come with sequences 1 and 2; reversed they run 2, 1, and the feed
                // must rise.
                f.gateway->tamperPage
                    = [](auto &p) { std::reverse(p.records.begin(), p.records.end()); };
            },
            true, "Нарушен порядок изменений истории."},
        {"an empty changes page that claims more",
            [](auto &f) {
                // The cursor equals the starting point, as it should for an empty page. The claim
                // of more is the fault: a reader that followed it would ask for the same page
                // without end.
                f.gateway->tamperPage = [](auto &p) {
                    p.records.clear();
                    p.nextCursor = 0;
                    p.hasMore = true;
                };
            },
            true, "Неверная страница изменений истории."},
        {"a misordered changes page of 101 records",
            [](auto &f) {
                // Fills up with copies of the first record, so the sequences run 1, 2, 1 and so
                // on. The message names the order, not the size: the feed checks order first.
                f.gateway->tamperPage = [](auto &p) { p.records.resize(101, p.records.front()); };
            },
            true, "Нарушен порядок изменений истории."},
        {"an ordered changes page of 101 records",
            [](auto &f) {
                // Sequences 1 to 101 and a cursor of 101 agree with each other, which leaves the
                // number of records as the one thing wrong.
                f.gateway->tamperPage = [](auto &p) {
                    p.records.resize(101, p.records.front());
                    for (std::size_t i = 0; i < p.records.size(); ++i)
                        p.records[i].sequence = static_cast<std::int64_t>(i) + 1;
                    p.nextCursor = 101;
                };
            },
            true, "Неверная страница изменений истории."},
        {"101 records",
            [](auto &f) {
                // This page is out of order as well, yet the message is about the response: a chat
                // page has its size checked before its order, the reverse of the change feed.
                f.gateway->tamperPage = [](auto &p) { p.records.resize(101, p.records.front()); };
            },
            false, "Неверный ответ загрузки истории."},
        {"a chat page with a cursor that is not its last record's",
            [](auto &f) { f.gateway->tamperPage = [](auto &p) { p.nextCursor = 99; }; }, false,
            "Неверный курсор истории."},
        {"a chat page with a record of another chat",
            [](auto &f) {
                // A foreign chat has no message of its own here; it is refused with the same one
                // as a misplaced record.
                f.gateway->tamperPage = [](auto &p) { p.records.front().peerId = kOtherRecord; };
            },
            false, "Нарушен порядок записей истории."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // A fresh fixture for each case, because altered rows and tamper hooks would carry over
        // into the next.
        RecordsFixture f;
        ASSERT_TRUE(settle(f.records.create(kPeer, kRecordId, f.message("a"))).succeeded());
        ASSERT_TRUE(
            settle(f.records.create(kPeer, kOtherRecord, {{"id", kOtherRecord}})).succeeded());
        c.arrange(f);
        // The feed reads forwards from sequence 0, its beginning; for a chat page 0 means to start
        // at the newest record.
        const auto outcome
            = c.changes ? settle(f.records.changes(0, kPeer)) : settle(f.records.page(kPeer, 0));
        ASSERT_TRUE(historyFailure(outcome));
        EXPECT_EQ(historyFailure(outcome)->message(), c.message);
    }
}

// A record's photo is read as the photo area reads a descriptor: a written one must be whole,
// and a read one whole and the server's.
TEST(HistoryRecords, TakesAPhotoOnlyAsAWholeDescriptor)
{
    const std::string photoId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    // With one '=' added these are 44 Base64 characters: 11 groups of 3 bytes less one byte of
    // padding, 32 bytes in all.
    const std::string key(43, 'A');
    // Width and byte length sit at their upper limits, so 1281 and 512001 in the cases below are
    // the first values refused.
    const JsonMap whole = {{"v", 1}, {"id", photoId}, {"key", key + "="}, {"width", 1280},
        {"height", 1}, {"byteLength", 512000}};
    // Copies the whole descriptor and replaces one field, so a refusal can only be due to that
    // field.
    const auto with = [&](const char *name, JsonMap value) {
        auto photo = whole;
        photo[name] = std::move(value);
        return photo;
    };
    const char *damaged = "Описание фотографии повреждено.";
    const char *badKey = "Ключ фотографии повреждён.";
    // Some cases turn on small details. The byte length past the signed range would become -1 if
    // forced into 64 signed bits. 42 characters with two '=' decode to 31 bytes. The last
    // character before a single '=' carries four data bits and two padding bits; 'B' has the value
    // 1, which lies in the padding, so a lenient decoder would accept a second spelling of the
    // same key.
    const struct
    {
        const char *why;
        JsonMap photo;
        const char *written; // none: stored and read back
    } cases[] = {
        {"whole", whole, nullptr},
        {"the smallest sizes",
            {{"v", 1}, {"id", photoId}, {"key", key + "="}, {"width", 1}, {"height", 1},
                {"byteLength", 4}},
            nullptr},
        {"version 2", with("v", 2), damaged},
        {"an upper-case id", with("id", "7C9E6679-7425-40DE-944B-E07FC1F90AE7"), damaged},
        {"the all-zero id", with("id", "00000000-0000-0000-0000-000000000000"), damaged},
        {"an id of no UUID form", with("id", "p1"), damaged},
        {"width 0", with("width", 0), damaged},
        {"width 1281", with("width", 1281), damaged},
        {"height 1281", with("height", 1281), damaged},
        {"height as a real number", with("height", 1.0), damaged},
        {"byte length 3", with("byteLength", 3), damaged},
        {"byte length 512001", with("byteLength", 512001), damaged},
        {"byte length past the signed range", with("byteLength", 18446744073709551615ULL), damaged},
        {"a key of 31 bytes", with("key", std::string(42, 'A') + "=="), badKey},
        {"a key in the URL-safe alphabet", with("key", std::string(42, 'A') + "_="), badKey},
        {"a key with stray padding bits", with("key", std::string(42, 'A') + "B="), badKey},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        RecordsFixture f;
        const JsonMap content = {{"id", kRecordId}, {"photo", c.photo}};
        const auto created = settle(f.records.create(kPeer, kRecordId, content));
        if (!c.written) {
            ASSERT_TRUE(created.succeeded());
            // The descriptor's id is also put on the row outside the ciphertext, where a reader
            // can compare the two.
            EXPECT_EQ(f.gateway->recordStore[kRecordId].photoId, photoId);
            EXPECT_TRUE(settle(f.records.changes(0, kPeer)).succeeded());
            continue;
        }
        ASSERT_TRUE(historyFailure(created));
        EXPECT_EQ(historyFailure(created)->message(), c.written);
        // The descriptor is checked before anything is sent, so nothing damaged reaches the
        // server.
        EXPECT_EQ(f.gateway->putCalls, 0);

        // Stored by another device under the descriptor's own id, it is still no binding.
        auto &held = f.gateway->recordStore[kRecordId];
        held = {kRecordId, kPeer, kGeneration, 1, ++f.gateway->sequence, f.gateway->sequence,
            f.key->encryptRecord(kPeer, kRecordId, content), photoId};
        const auto read = settle(f.records.changes(0, kPeer));
        ASSERT_TRUE(historyFailure(read));
        // Reading gives one message for both kinds of damage, whereas writing tells a bad
        // description from a bad key.
        EXPECT_EQ(historyFailure(read)->message(), "Привязка фотографии в истории повреждена.");
    }
}

TEST(HistoryRecords, AnOlderVersionUnderANewerNumberReadsAsTheVersionItIs)
{
    RecordsFixture f;
    const auto created = settle(f.records.create(kPeer, kRecordId, f.message("первое")));
    ASSERT_TRUE(created.succeeded());
    EXPECT_TRUE(created.value->sealed);
    // Keeps a copy of the first ciphertext before the edit replaces it on the server, to be played
    // back later.
    const auto first = f.gateway->recordStore[kRecordId].ciphertext;
    const auto edited = settle(
        f.records.put(kPeer, kRecordId, f.message("исправлено", 1), created.value->content, 1));
    ASSERT_TRUE(edited.succeeded());
    EXPECT_EQ(edited.value->revision, 2);
    EXPECT_EQ(edited.value->content, f.message("исправлено", 1));

    // The server hands out the first version as the current one, under a newer number: it reads
    // as revision 1 wherever it comes from, so a reader holding revision 2 keeps it.
    auto &held = f.gateway->recordStore[kRecordId];
    // Only the row's outer numbers can be raised like this. The revision sealed inside the old
    // ciphertext stays 1, and that is the one the reader reports.
    held.ciphertext = first;
    held.revision = 3;
    held.sequence = ++f.gateway->sequence;
    const auto replayed = settle(f.records.get(kPeer, kRecordId));
    // The call can succeed and still find no record, so both levels are checked before the entry
    // is used.
    ASSERT_TRUE(replayed.succeeded() && *replayed.value);
    EXPECT_EQ((*replayed.value)->revision, 1);
    EXPECT_TRUE((*replayed.value)->sealed);
    EXPECT_EQ((*replayed.value)->content, f.message("первое"));
    const auto fed = settle(f.records.changes(0, kPeer));
    ASSERT_TRUE(fed.succeeded());
    ASSERT_EQ(fed.value->entries.size(), 1u);
    EXPECT_EQ(fed.value->entries[0].revision, 1);
    // Offered as the newer copy a write from revision 2 conflicts with, it is refused instead
    // of merged: the merge would take back the edit.
    const auto putCalls = f.gateway->putCalls;
    // The write expects revision 2 while the row says 3, so it conflicts. The copy fetched then
    // reads as revision 1, older than the base of 2, and the put ends after a single write.
    const auto merged = settle(
        f.records.put(kPeer, kRecordId, f.message("исправлено ещё", 2), edited.value->content, 2));
    ASSERT_TRUE(historyFailure(merged));
    EXPECT_EQ(historyFailure(merged)->message(), "Сервер вернул устаревшую запись истории.");
    EXPECT_EQ(f.gateway->putCalls - putCalls, 1);

    // A record sealed as before, without its revision, reads as it did, at the server's number.
    f.storeElsewhere(f.message("с другого устройства"));
    // The row stood at 3, so storing from elsewhere made it 4. With no sealed revision to go by,
    // the reader takes that number and marks the entry as not sealed.
    const auto legacy = settle(f.records.get(kPeer, kRecordId));
    ASSERT_TRUE(legacy.succeeded() && *legacy.value);
    EXPECT_EQ((*legacy.value)->content, f.message("с другого устройства"));
    EXPECT_EQ((*legacy.value)->revision, 4);
    EXPECT_FALSE((*legacy.value)->sealed);
}

TEST(HistoryRecords, PagesWalkBackwardsAndChangesForwards)
{
    RecordsFixture f;
    ASSERT_TRUE(settle(f.records.create(kPeer, kRecordId, f.message("a"))).succeeded());
    ASSERT_TRUE(settle(f.records.create(kPeer, kOtherRecord, {{"id", kOtherRecord}})).succeeded());
    // Newest first: the records were created at sequences 1 and 2, so kOtherRecord leads and the
    // cursor is 1, the creation sequence of the last entry and the bound for the next older page.
    const auto newest = settle(f.records.page(kPeer, 0));
    ASSERT_TRUE(newest.succeeded());
    ASSERT_EQ(newest.value->entries.size(), 2u);
    EXPECT_EQ(newest.value->entries[0].id, kOtherRecord);
    EXPECT_EQ(newest.value->cursor, 1);
    // The bound is exclusive: below 2 there is only the record created at 1.
    const auto older = settle(f.records.page(kPeer, 2));
    ASSERT_TRUE(older.succeeded());
    ASSERT_EQ(older.value->entries.size(), 1u);
    // An older page must start below `before`.
    f.gateway->tamperPage = [](auto &p) { p.records.front().createdSequence = 2; };
    const auto bad = settle(f.records.page(kPeer, 2));
    ASSERT_TRUE(historyFailure(bad));
    EXPECT_EQ(historyFailure(bad)->message(), "Нарушен порядок записей истории.");

    // The feed's start is exclusive too, so from 1 only sequence 2 remains. The page hook is still
    // set but changes nothing here, as that record was already created at 2.
    const auto changes = settle(f.records.changes(1, kPeer));
    ASSERT_TRUE(changes.succeeded());
    ASSERT_EQ(changes.value->entries.size(), 1u);
    EXPECT_EQ(changes.value->cursor, 2);
    EXPECT_FALSE(changes.value->latestSequence);
}

// Canonical form sorts object keys at every depth, keeps array order and compares the resulting
// text. Keys follow UTF-16 order, which differs from byte order: in UTF-8 the tilde begins with EF
// and the emoji with F0, so sorting bytes would swap the last pair.
TEST(HistoryRecords, ComparesCanonicalForms)
{
    const auto value = JsonMap::parse(R"({"b":1,"a":[{"d":1,"c":2}]})");
    EXPECT_EQ(HistoryRecords::_canonical(value).dump(), R"({"a":[{"c":2,"d":1}],"b":1})");
    EXPECT_TRUE(
        HistoryRecords::sameContent(value, JsonMap::parse(R"({"a":[{"c":2,"d":1}],"b":1})")));
    // The number 1 and the number 1.0 are equal in value but not in text. The check of a stored
    // copy after a write relies on this difference.
    EXPECT_FALSE(
        HistoryRecords::sameContent(JsonMap::parse(R"({"a":1})"), JsonMap::parse(R"({"a":1.0})")));
    // UTF-16 order: U+FF5E sorts after U+1F600's leading surrogate.
    EXPECT_EQ(HistoryRecords::_canonical(JsonMap::parse(R"({"～":1,"😀":2})")).dump(),
        R"({"😀":2,"～":1})");
}

TEST(HistoryRecords, EnsureCurrentKeyNeedsTheSameGeneration)
{
    RecordsFixture f;
    EXPECT_TRUE(settle(f.records.ensureCurrentKey()).succeeded());
    // Once the server has moved to another generation, records under this key have no history to
    // go to, so the answer is destroyed and not a conflict to retry.
    f.gateway->generation = kGeneration + 1;
    const auto moved = settle(f.records.ensureCurrentKey());
    ASSERT_TRUE(historyFailure(moved));
    EXPECT_TRUE(historyFailure(moved)->destroyed());
}

} // namespace
} // namespace history::test
