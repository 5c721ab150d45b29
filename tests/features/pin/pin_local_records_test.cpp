// The local PIN records: identities, envelopes and their staging, the guarded store, the
// transition record and the cleanup index, read as hostile keychain text.
#include "core/encoding/base64.h"
#include "core/failure/failure.h"
#include "core/session/pin_protocol_failure.h"
#include "core/storage/memory_key_value_store.h"
#include "features/pin/data/pin_envelope_store.h"
#include "features/pin/data/pin_guarded_store.h"
#include "features/pin/data/pin_local_index.h"
#include "features/pin/data/pin_transition_store.h"
#include "features/pin/domain/pin_bytes.h"
#include "features/pin/domain/pin_native_failure.h"
#include "settle.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace pin::test {

namespace {

using core::session::PinProtocolFailure;
using Op = core::MemoryKeyValueStore::Operation;
using Fault = core::MemoryKeyValueStore::Fault;

// Exercises the stored PIN records against one in-memory key-value store that the envelope store,
// guarded store, transition store and cleanup index share. A test writes a record through its own
// class or puts altered text under the same name, then reads it back and compares the outcome with
// a table row. Identities come from fixed account and device ids, while the keys are random for
// each test. The store logs its operations, so a test that counts writes has to call clearCalls
// after its set-up. Refusals are compared by their message, which makes those texts part of what
// is checked.
const std::string kAccount = "0b6c3c1e-5a3e-4f8e-9d5e-2b1f0c7a9e11";
const std::string kDevice = "5f4e3d2c-1b0a-4987-a654-3210fedcba98";
const std::string kOtherDevice = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";

// Builds six parts divided by slashes: three fixed ones, the account and device as hex, and a tail
// of 32 characters. The account is fixed, so only the device and the tail can differ between two
// credentials.
std::string credential(const std::string &device = kDevice, char tail = 'a')
{
    return "vesk/pin/1/" + uuidHex(kAccount) + "/" + uuidHex(device) + "/" + std::string(32, tail);
}

// The credential is built for the same device as the identity, because makeIdentity throws when
// the two disagree. Tests that need a mismatch call makeIdentity themselves.
PinEnvelopeIdentity identity(std::int64_t revision, const std::string &device = kDevice)
{
    return makeIdentity(kAccount, device, revision, credential(device));
}

// Reduces an outcome to one text so that tables can hold "ok" beside the refusals. A failure of
// neither type listed here gives "other", which matches no expected message and so fails the row
// instead of passing unnoticed.
template <class T> std::string messageOf(const testing_support::Outcome<T> &outcome)
{
    if (const auto failure = outcome.template failure<core::Failure>())
        return failure->message();
    if (const auto failure = outcome.template failure<std::logic_error>())
        return failure->what();
    return outcome.succeeded() ? "ok" : "other";
}

class PinLocalRecordsTest : public ::testing::Test
{
protected:
    std::shared_ptr<core::MemoryKeyValueStore> store
        = std::make_shared<core::MemoryKeyValueStore>();
    // Declared after store because members are initialised in order of declaration, and this one
    // takes the shared pointer when it is constructed.
    PinEnvelopeStore envelopes {store, kAccount, kDevice};
    // 32 bytes for the local key and 64 for an export key are the lengths the records accept; the
    // tests show 31 and 63 being refused.
    core::SecretBytes localKey = core::SecretBytes::random(32);
    core::SecretBytes normalExport = core::SecretBytes::random(64);
    core::SecretBytes panicExport = core::SecretBytes::random(64);

    // Uses the same static helper as the store, so text put under this name is what the next read
    // finds.
    std::string activeName() const { return PinEnvelopeStore::activeKey(kAccount, kDevice); }
    std::string stagedName() const { return PinEnvelopeStore::stagedKey(kAccount, kDevice); }
};

} // namespace

TEST_F(PinLocalRecordsTest, IdentitiesAreMadeOnlyInTheirOneForm)
{
    // The credential repeats the account and device, so a row can be wrong although each value is
    // well formed by itself: the last row pairs kDevice with a credential made for kOtherDevice.
    const struct
    {
        const char *why;
        std::string account;
        std::int64_t revision;
        std::string credential;
        bool valid;
    } cases[] = {
        {"well formed", kAccount, 1, credential(), true},
        {"revision 0", kAccount, 0, credential(), false},
        {"upper-case account", "0B6C3C1E-5A3E-4F8E-9D5E-2B1F0C7A9E11", 1, credential(), false},
        {"account part in upper case", kAccount, 1,
            "vesk/pin/1/0B6C3C1E5A3E4F8E9D5E2B1F0C7A9E11/" + uuidHex(kDevice) + "/"
                + std::string(32, 'a'),
            false},
        {"five parts", kAccount, 1, "vesk/pin/1/" + uuidHex(kAccount) + "/" + uuidHex(kDevice),
            false},
        {"tail of 31", kAccount, 1, credential().substr(0, credential().size() - 1), false},
        {"another device's credential", kAccount, 1, credential(kOtherDevice), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // Both ways out check the flag. A bad row that is accepted fails after the call, a good
        // row that is refused fails in the handler, and an exception of another type escapes and
        // fails the test.
        try {
            makeIdentity(c.account, kDevice, c.revision, c.credential);
            EXPECT_TRUE(c.valid);
        } catch (const PinNativeFailure &failure) {
            EXPECT_FALSE(c.valid);
            EXPECT_EQ(failure.message(), "Повреждены параметры защиты устройства.");
        }
    }
}

TEST_F(PinLocalRecordsTest, EachExportKeyOpensItsOwnSlotOnly)
{
    // The panic key goes in by pointer, and a null pointer means that the record has no panic
    // slot.
    const auto record = envelopes.create(identity(2), localKey, normalExport, &panicExport);
    const auto normal = record.open(normalExport);
    ASSERT_TRUE(normal);
    // Slot 0 is the normal one and slot 1 the panic one. Both give back the same local key, so the
    // slot number is what tells the two unlocks apart.
    EXPECT_EQ(normal->slot, 0);
    EXPECT_TRUE(normal->localKey == localKey);
    const auto panic = record.open(panicExport);
    ASSERT_TRUE(panic);
    EXPECT_EQ(panic->slot, 1);
    EXPECT_TRUE(panic->localKey == localKey);
    // A key of the right length that fits no slot gives an empty result, since a wrong PIN is an
    // ordinary case. A key of 63 bytes is wrong use and throws.
    EXPECT_FALSE(record.open(core::SecretBytes::random(64)));
    EXPECT_THROW(record.open(core::SecretBytes::random(63)), PinNativeFailure);
    // One export key that opens both slots is contradictory.
    const auto twice = envelopes.create(identity(2), localKey, normalExport, &normalExport);
    // Both slots are sealed under the same key here, so slot 0 and slot 1 would both open. The
    // record throws instead of picking one of them.
    EXPECT_THROW(twice.open(normalExport), PinNativeFailure);
    // Without a panic slot, "panic" is written as null.
    const auto single = envelopes.create(identity(2), localKey, normalExport, nullptr);
    EXPECT_NE(single.serialize().find("\"panic\":null"), std::string::npos);
    // The envelope store is bound to kDevice, so it refuses to create a record for another
    // device's identity. The next check gives a local key one byte short.
    EXPECT_THROW(envelopes.create(identity(2, kOtherDevice), localKey, normalExport, nullptr),
        PinNativeFailure);
    EXPECT_THROW(envelopes.create(identity(2), core::SecretBytes(31), normalExport, nullptr),
        PinNativeFailure);
}

TEST_F(PinLocalRecordsTest, StoredEnvelopesAreReadAsHostileText)
{
    const auto record = envelopes.create(identity(4), localKey, normalExport, nullptr);
    auto json = nlohmann::json::parse(record.serialize());
    // Applies one change to a fresh copy of the written record, so that a row differs from the
    // good text in that single point and rows do not build on each other.
    const auto variant = [&json](const std::function<void(nlohmann::json &)> &change) {
        auto copy = json;
        change(copy);
        return copy.dump();
    };
    // The raw slot bytes let the 71-byte row be encoded again as proper base64, leaving the length
    // as its only fault.
    const auto normal = core::base64::decode(json["normal"].get<std::string>()).value();
    auto nonCanonical = json["normal"].get<std::string>();
    // Position 48 lies between two groups of four characters, in the middle of the 96 that encode
    // 72 bytes. A decoder that skips line breaks would therefore return the same slot.
    nonCanonical.insert(48, "\n"); // decodes to the same 72 bytes elsewhere, not the standard text
    // The "too long" row is good JSON followed by 2049 spaces, which a parser would accept, so the
    // length itself has to refuse it. Revision 5 is damage when revision 4 is asked for, unlike
    // the older revision tested after the loop.
    const struct
    {
        const char *why;
        std::string text;
        std::string expected;
    } cases[] = {
        {"as written", record.serialize(), "ok"},
        {"no panic key", variant([](auto &j) { j.erase("panic"); }), "ok"},
        {"version 2", variant([](auto &j) { j["version"] = 2; }),
            "Локальная защита PIN повреждена."},
        {"slot of 71 bytes", variant([&normal](auto &j) {
             j["normal"] = core::base64::encode(std::span(normal.data(), 71));
         }),
            "Локальная защита PIN повреждена."},
        {"slot not canonical", variant([&nonCanonical](auto &j) { j["normal"] = nonCanonical; }),
            "Локальная защита PIN повреждена."},
        {"revision as text", variant([](auto &j) { j["revision"] = "4"; }),
            "Локальная защита PIN повреждена."},
        {"too long", record.serialize() + std::string(2049, ' '),
            "Локальная защита PIN повреждена."},
        {"not JSON", "{", "Локальная защита PIN повреждена."},
        {"newer revision", variant([](auto &j) { j["revision"] = 5; }),
            "Локальная защита PIN повреждена."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        store->put(activeName(), c.text);
        EXPECT_EQ(messageOf(settle(envelopes.readForUnlock(identity(4)))), c.expected);
    }
    // An older revision reads as absent for an unlock at a newer one.
    store->put(activeName(), variant([](auto &j) { j["revision"] = 3; }));
    const auto older = settle(envelopes.readForUnlock(identity(4)));
    ASSERT_TRUE(older.succeeded());
    // The read succeeds with an empty value: a leftover of revision 3 counts as no envelope at
    // all, not as a damaged one.
    EXPECT_FALSE(*older.value);
    // The stored text is still the revision 3 record of kDevice, yet the answer is about the
    // device and not about damage, so callers can tell the two apart.
    EXPECT_EQ(messageOf(settle(envelopes.readActive(identity(4, kOtherDevice)))),
        "Защита принадлежит другому устройству.");
}

// The refused stagings come first and share the store with the one that succeeds, which shows that
// a failed attempt does not block a later one with the same record.
TEST_F(PinLocalRecordsTest, StagingProvesTheRecordAndPromotionMakesItActive)
{
    auto record = envelopes.create(identity(2), localKey, normalExport, &panicExport);
    // A two-slot record with only the normal key is refused before anything is written.
    EXPECT_EQ(messageOf(settle(
                  envelopes.stage(record, localKey.copy(), normalExport.copy(), std::nullopt))),
        "Нужно проверить все новые обёртки PIN.");
    // The store is wholly empty, so the refusal came before the staged entry and also before the
    // cleanup index was touched.
    EXPECT_TRUE(store->entries().empty());
    // Swapped export keys open the slots under the wrong numbers.
    EXPECT_EQ(messageOf(settle(envelopes.stage(
                  record, localKey.copy(), panicExport.copy(), normalExport.copy()))),
        "Не удалось проверить новую защиту PIN.");
    // Makes one read of the staged entry find nothing. Staging reads back what it wrote before it
    // reports success, and this fault hits that read; it is used up afterwards, so the next
    // attempt goes through.
    store->inject(Op::Read, Fault::Absent, 1, stagedName());
    EXPECT_EQ(messageOf(settle(envelopes.stage(
                  record, localKey.copy(), normalExport.copy(), panicExport.copy()))),
        "Не удалось прочитать новую защиту PIN.");
    ASSERT_TRUE(
        settle(envelopes.stage(record, localKey.copy(), normalExport.copy(), panicExport.copy()))
            .succeeded());
    // The index holds the scope once, as device, slash and revision, although several stagings of
    // revision 2 were tried.
    EXPECT_EQ(store->peek(PinLocalIndex::key(kAccount)), "[\"" + kDevice + "/2\"]");

    ASSERT_TRUE(settle(envelopes.promote(identity(2))).succeeded());
    EXPECT_EQ(store->peek(activeName()), record.serialize());
    EXPECT_FALSE(store->peek(stagedName()));
    // A second promotion finds revision 2 already active and the staged entry gone. It succeeds
    // without a write, so a caller that was interrupted can simply repeat it.
    store->clearCalls();
    ASSERT_TRUE(settle(envelopes.promote(identity(2))).succeeded());
    EXPECT_TRUE(store->keysOf(Op::Write).empty());
    // An active entry of another revision is damaged for an exact read; nothing at all is missing.
    EXPECT_EQ(
        messageOf(settle(envelopes.promote(identity(3)))), "Локальная защита PIN повреждена.");
    // A store with neither a staged nor an active entry gives "not found", where the one above
    // held revision 2 and gave "damaged".
    const PinEnvelopeStore empty(std::make_shared<core::MemoryKeyValueStore>(), kAccount, kDevice);
    EXPECT_EQ(messageOf(settle(empty.promote(identity(3)))), "Новая защита PIN не найдена.");
}

TEST_F(PinLocalRecordsTest, AGuardedReadWhoseSecondCheckFailsYieldsTheFailure)
{
    store->put("k", "secret");
    int checks = 0;
    // The guard calls this check once before and once after the store operation. Throwing on the
    // second call stands for a cancellation that arrives while the store is at work.
    PinGuardedStore guarded(store, [&checks] {
        if (++checks == 2)
            throw PinProtocolFailure("cancelled", "Настройка PIN отменена.");
    });
    const auto read = settle(guarded.read("k"));
    EXPECT_EQ(messageOf(read), "Настройка PIN отменена.");
    // The counter starts again so that the write also passes its first check and fails its second.
    // By then the value is stored, so a failed guarded write does not mean an unchanged store.
    checks = 0;
    EXPECT_FALSE(settle(guarded.write("k", "other")).succeeded());
    EXPECT_EQ(store->peek("k"), "other"); // not undone
}

TEST_F(PinLocalRecordsTest, TransitionRecordsOpenOnlyWithTheirKeyAndIdentity)
{
    const PinTransitionStore transitions(store, kAccount, kDevice);
    // This key seals the local key inside the transition record. Copies are handed to stage and
    // open, which leaves both originals usable for the comparisons and later calls.
    const auto removalKey = core::SecretBytes::random(32);
    const auto target = identity(3);
    ASSERT_TRUE(settle(transitions.stage(target, localKey.copy(), removalKey.copy())).succeeded());
    const auto opened = settle(transitions.open(target, removalKey.copy()));
    ASSERT_TRUE(opened.succeeded());
    EXPECT_TRUE(*opened.value == localKey);

    // The ordered JSON type keeps the keys in the order they were written, so the untouched row
    // repeats the record's own layout.
    const auto written = nlohmann::ordered_json::parse(*store->peek(transitions.name()));
    const auto variant = [&written](const std::function<void(nlohmann::ordered_json &)> &change) {
        auto copy = written;
        change(copy);
        return copy.dump();
    };
    // Swaps the two characters in which the URL alphabet of base64 differs from the standard one.
    // The sealed text is random and may contain neither; then nothing changes and the row must
    // open, which is why its expectation is computed.
    auto urlSafe = written["sealed"].get<std::string>();
    for (auto &c : urlSafe)
        c = c == '+' ? '-' : (c == '/' ? '_' : c);
    const struct
    {
        const char *why;
        std::optional<std::string> text;
        bool opens;
    } cases[] = {
        {"as written", written.dump(), true},
        {"a seventh key", variant([](auto &j) { j["extra"] = 1; }), false},
        {"revision one below", variant([](auto &j) { j["revision"] = 2; }), false},
        {"version 2", variant([](auto &j) { j["version"] = 2; }), false},
        {"another device", variant([](auto &j) { j["deviceId"] = kOtherDevice; }), false},
        {"URL alphabet", variant([&urlSafe](auto &j) { j["sealed"] = urlSafe; }),
            urlSafe == written["sealed"].get<std::string>()},
        {"2049 characters", written.dump() + std::string(2049 - written.dump().size(), ' '), false},
        {"missing", std::nullopt, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // A row without text removes the entry, since the row before it left one behind.
        if (c.text)
            store->put(transitions.name(), *c.text);
        else
            settle(store->remove(transitions.name()));
        const auto outcome = settle(transitions.open(target, removalKey.copy()));
        EXPECT_EQ(outcome.succeeded(), c.opens);
        if (!c.opens) {
            // Damage, a foreign identity and a missing record all give this one message, so the
            // caller cannot tell them apart by it.
            EXPECT_EQ(messageOf(outcome), "Не удалось проверить безопасный переход защиты PIN.");
        }
    }
    // The last row removed the entry. Without putting it back, the wrong key below would fail for
    // a missing record and prove nothing about the key.
    store->put(transitions.name(), written.dump());
    EXPECT_FALSE(settle(transitions.open(target, core::SecretBytes::random(32))).succeeded());
    store->clearCalls();
    EXPECT_FALSE(settle(transitions.open(target, core::SecretBytes(32))).succeeded());
    EXPECT_TRUE(store->calls().empty()); // an all-zero key is refused before the store is read
    EXPECT_FALSE(
        settle(transitions.stage(target, core::SecretBytes(32), removalKey.copy())).succeeded());
    EXPECT_FALSE(settle(transitions.stage(target, localKey.copy(), core::SecretBytes::random(31)))
                     .succeeded());
}

TEST_F(PinLocalRecordsTest, TheCleanupIndexKeepsEveryScopeAndRefusesDamage)
{
    PinLocalIndex index(kAccount, store);
    ASSERT_TRUE(settle(index.remember(identity(2))).succeeded());
    // Remembering a scope that is already listed must not write again, so only the calls after the
    // first remember are counted.
    store->clearCalls();
    ASSERT_TRUE(settle(index.remember(identity(2))).succeeded());
    EXPECT_TRUE(store->keysOf(Op::Write).empty());

    const auto key = PinLocalIndex::key(kAccount);
    const auto scope = [](int revision) { return kDevice + "/" + std::to_string(revision); };
    // The 8193-character row is a valid list padded with spaces: the scope takes 38 characters,
    // brackets and quotes four more, and 8151 spaces fill the rest. Only its length is wrong.
    const struct
    {
        const char *why;
        std::string text;
    } damaged[] = {
        {"upper-case hex", "[\"" + std::string("5F4E3D2C-1B0A-4987-A654-3210FEDCBA98") + "/1\"]"},
        {"revision 0", "[\"" + scope(0) + "\"]"},
        {"leading zero", "[\"" + kDevice + "/01\"]"},
        {"duplicates", "[\"" + scope(1) + "\",\"" + scope(1) + "\"]"},
        {"8193 characters",
            "[\"" + scope(1) + "\"]" + std::string(8193 - scope(1).size() - 4, ' ')},
        {"not a list", "{}"},
    };
    for (const auto &c : damaged) {
        SCOPED_TRACE(c.why);
        store->put(key, c.text);
        EXPECT_EQ(messageOf(settle(index.remember(identity(3)))), "Invalid local cleanup index");
    }

    nlohmann::json full = nlohmann::json::array();
    // 127 scopes leave room for one more, so revision 500 becomes the 128th and revision 501 is
    // refused. The text stays near 5400 characters, well under the length limit, so it is the
    // count that refuses.
    for (int revision = 1; revision <= 127; ++revision)
        full.push_back(scope(revision));
    store->put(key, full.dump());
    ASSERT_TRUE(settle(index.remember(identity(500))).succeeded());
    EXPECT_EQ(messageOf(settle(index.remember(identity(501)))), "Local cleanup index limit");

    // Two remembers started together both arrive.
    store->put(key, "[]");
    // Both tasks are started before either is settled. Each reads the list, adds its scope and
    // writes it back, so without a fixed order between them the later write would drop the other's
    // entry.
    auto first = index.remember(identity(7));
    auto second = index.remember(identity(8, kOtherDevice));
    EXPECT_TRUE(settle(std::move(first)).succeeded());
    EXPECT_TRUE(settle(std::move(second)).succeeded());
    const auto both = settle(index.entries());
    EXPECT_EQ(both.value->size(), 2u);
}

// Text that is not JSON at all is the reader's format error for the operations that stop at a
// damaged index; a text over the length limit is refused by length before it is read as JSON.
// The clean-up reads none of it and goes on.
TEST_F(PinLocalRecordsTest, AnIndexThatIsNotJsonIsAFormatErrorOnlyWhereDamageStops)
{
    PinLocalIndex index(kAccount, store);
    const auto key = PinLocalIndex::key(kAccount);
    // The third row lacks its closing bracket, and the last one holds the byte 0xff, which cannot
    // occur in UTF-8.
    const struct
    {
        const char *why;
        std::string text;
    } notJson[] = {
        {"empty", ""},
        {"words", "not json"},
        {"cut short", "[\"" + kDevice + "/1\""},
        {"not UTF-8", "[\"\xff\"]"},
    };
    for (const auto &c : notJson) {
        SCOPED_TRACE(c.why);
        store->put(key, c.text);
        store->clearCalls();
        EXPECT_TRUE(settle(index.remember(identity(3))).failure<core::FormatError>());
        EXPECT_TRUE(settle(index.pruneOlder(identity(3))).failure<core::FormatError>());
        // A refused operation leaves the damaged text exactly as it was, neither repaired nor
        // deleted.
        EXPECT_TRUE(store->keysOf(Op::Write).empty());
        EXPECT_TRUE(store->keysOf(Op::Remove).empty());
        EXPECT_EQ(store->peek(key), c.text);
    }
    store->put(key, std::string(8193, 'x'));
    EXPECT_EQ(messageOf(settle(index.remember(identity(3)))), "Invalid local cleanup index");
    EXPECT_EQ(messageOf(settle(index.pruneOlder(identity(3)))), "Invalid local cleanup index");

    const auto trust = "zemaro.emergency.trust.v1." + kAccount + "." + kDevice;
    store->put(trust, "t");
    store->put(key, "not json");
    // The index names nothing readable, so the trust entry goes because of the identity's own
    // device. With the PIN preserved, the index is reset to an empty list instead of being
    // removed.
    ASSERT_TRUE(settle(index.clear(identity(2), /*preservePin=*/true)).succeeded());
    EXPECT_FALSE(store->peek(trust));
    EXPECT_EQ(store->peek(key), "[]");
}

TEST_F(PinLocalRecordsTest, PruningAndClearingDeleteWhatTheIndexNames)
{
    PinLocalIndex index(kAccount, store);
    const auto history = [](const std::string &device, int revision) {
        return "zemaro.history.wrapped.v4." + kAccount + "." + device + "."
            + std::to_string(revision);
    };
    for (int revision = 1; revision <= 6; ++revision) {
        ASSERT_TRUE(settle(index.remember(identity(revision))).succeeded());
        store->put(history(kDevice, revision), "h");
    }
    ASSERT_TRUE(settle(index.remember(identity(2, kOtherDevice))).succeeded());
    store->put(history(kOtherDevice, 2), "h");
    // Revisions are compared within one device only: revisions 1 to 4 of kDevice go, while
    // revision 2 of the other device stays. That leaves three scopes, namely 5 and 6 here and 2
    // there.
    ASSERT_TRUE(settle(index.pruneOlder(identity(5))).succeeded());
    for (int revision = 1; revision <= 4; ++revision)
        EXPECT_FALSE(store->peek(history(kDevice, revision)));
    EXPECT_TRUE(store->peek(history(kDevice, 5)));
    EXPECT_TRUE(store->peek(history(kOtherDevice, 2)));
    EXPECT_EQ(settle(index.entries()).value->size(), 3u);

    const auto trust = "zemaro.emergency.trust.v1." + kAccount + "." + kDevice;
    const auto envelope = PinEnvelopeStore::activeKey(kAccount, kDevice);
    store->put(trust, "t");
    store->put(envelope, "e");
    // Preserving the PIN keeps the envelope and the index entry, but history keys and the trust
    // entry are deleted all the same.
    ASSERT_TRUE(settle(index.clear(identity(6), /*preservePin=*/true)).succeeded());
    EXPECT_FALSE(store->peek(history(kDevice, 5)));
    EXPECT_FALSE(store->peek(trust));
    EXPECT_TRUE(store->peek(envelope));
    EXPECT_TRUE(store->peek(PinLocalIndex::key(kAccount)));

    // A damaged index is no reason to keep local data: what can be read of it is used, the
    // identity's device is cleared anyway, and the index goes.
    store->put(history(kDevice, 9), "h");
    store->put(
        PinLocalIndex::key(kAccount), "[\"" + kDevice + "/9\",\"BAD\",\"" + kDevice + "/9\"]");
    // The identity is the other device's, so kDevice's history and envelope can only go through
    // the readable entries of the index. The bad and the repeated entry do not stop that.
    ASSERT_TRUE(settle(index.clear(identity(1, kOtherDevice), false)).succeeded());
    EXPECT_FALSE(store->peek(history(kDevice, 9)));
    EXPECT_FALSE(store->peek(envelope));
    EXPECT_FALSE(store->peek(PinLocalIndex::key(kAccount)));
    // Clearing again with no index left succeeds, so an interrupted clean-up can be repeated.
    EXPECT_EQ(messageOf(settle(index.clear(identity(1), false))), "ok");
}

} // namespace pin::test
