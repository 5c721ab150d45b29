/*
 * Tests how a device opens, creates, migrates and imports its history key, using an in-memory key
 * store and a fake gateway. A stored key opens from the server's share, the device's half and a
 * wrapped record, and the options decide which record applies: none, a PIN proof or a local key.
 * The fixture holds the shared state, namely the store's entries, the call counts and the answer
 * to the sole-device check. Calling keys() again builds a new holder over that state, so a second
 * unlock shows what was really stored. Much of the file guards one rule: a history on the server
 * is replaced only when this device has no record of its own and is known to be the sole one.
 */
#include "key_store_fixture.h"

namespace history::test {
namespace {

using Op = core::MemoryKeyValueStore::Operation;
using Fault = core::MemoryKeyValueStore::Fault;

// Devices find their stored keys by these names, so a changed prefix would make an existing key
// look absent. The number after the v is the mode of the record.
TEST(HistoryKeys, NamesItsEntries)
{
    EXPECT_EQ(HistoryKeys::deviceKeyName("a"), "zemaro.history.device.v1.a");
    EXPECT_EQ(HistoryKeys::wrappedKeyName("a"), "zemaro.history.wrapped.v1.a");
    EXPECT_EQ(HistoryKeys::protectedKeyName("a"), "zemaro.history.wrapped.v2.a");
    EXPECT_EQ(HistoryKeys::localWrappedKeyName("a"), "zemaro.history.wrapped.v3.a");
    // The credential "c" appears in neither name; account, device and revision do. That is why the
    // reset entry has to keep the credential as its value.
    const PinEnvelopeIdentity identity {"a", "d", 12, "c"};
    EXPECT_EQ(HistoryKeys::protocolWrappedKeyName(identity), "zemaro.history.wrapped.v4.a.d.12");
    EXPECT_EQ(HistoryKeys::protocolResetName(identity), "zemaro.history.wrapped.v4.a.d.12.reset");
}

// The same half and share with three records must give one and the same history key. The modes
// differ in the secret they need beside these: none, the PIN proof or the local key.
TEST(HistoryKeys, UnlocksRecordsOfEveryModeWrittenByTheIndependentTool)
{
    const struct
    {
        const char *why;
        // A prefix that ends in a dot; the loop appends the account to it.
        const char *name;
        const char *record;
        bool proof;
        bool local;
    } cases[] = {
        {"mode 1", "zemaro.history.wrapped.v1.", kMode1Record, false, false},
        {"mode 2", "zemaro.history.wrapped.v2.", kMode2Record, true, false},
        {"mode 3", "zemaro.history.wrapped.v3.", kMode3Record, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        KeyStoreFixture f;
        f.serverHoldsVectorShare();
        f.deviceHoldsVectorHalf();
        f.store->put(std::string(c.name) + kAccount, c.record);
        HistoryKeys::Options options;
        if (c.proof)
            options.pinProof = f.proof();
        if (c.local)
            options.localKey = f.localKey();
        const auto key = f.unlocked(f.keys(std::move(options)));
        ASSERT_TRUE(key);
        EXPECT_EQ(key->generation(), kGeneration);
        EXPECT_EQ(toHex(key->exportForLink().view()), kHistoryKeyHex);
        EXPECT_EQ(f.gateway->destroyCalls, 0);
    }
}

// A holder rebuilt during the first opening (a PIN change) unlocks while its predecessor still
// creates the key: the second waits and opens what the first made, rather than both writing the
// same records and one of them failing for good.
TEST(HistoryKeys, TwoOpeningsOfOneAccountAtOnceMakeOneKey)
{
    KeyStoreFixture f;
    // The late answer holds the first opening at the server, so the second begins while the first
    // is still under way.
    f.gateway->keyAnswersLater = true;
    auto first = f.keys();
    auto second = f.keys();
    // Both openings are started before either is settled. Settling the first one here would turn
    // this into two openings in a row, which proves nothing about overlap.
    auto firstOpening = first.unlock();
    auto secondOpening = second.unlock();
    auto firstKey = settle(std::move(firstOpening));
    auto secondKey = settle(std::move(secondOpening));
    ASSERT_TRUE(firstKey.succeeded());
    ASSERT_TRUE(secondKey.succeeded());
    // One creation is the point of the test. With two, the holders would end up with different
    // keys, and the later write would spoil the earlier one.
    EXPECT_EQ(f.gateway->createCalls, 1);
    EXPECT_EQ((*firstKey.value)->generation(), (*secondKey.value)->generation());
    EXPECT_EQ((*firstKey.value)->exportForLink(), (*secondKey.value)->exportForLink());
}

// A mode-1 record is moved to mode 3 when a local key is there to wrap it. Without a local key the
// unlock reads and changes nothing.
TEST(HistoryKeys, MigratesToModeThreeWhenALocalKeyIsPresentAndOnlyThen)
{
    KeyStoreFixture f;
    f.serverHoldsVectorShare();
    f.deviceHoldsVectorHalf();
    f.store->put(HistoryKeys::wrappedKeyName(kAccount), kMode1Record);

    // Starts the call log afresh, so the two checks below see the unlock and not the preparation.
    f.store->clearCalls();
    ASSERT_TRUE(f.unlocked(f.keys()));
    EXPECT_TRUE(f.store->keysOf(Op::Write).empty());
    EXPECT_TRUE(f.store->keysOf(Op::Remove).empty());

    HistoryKeys::Options options;
    options.localKey = f.localKey();
    ASSERT_TRUE(f.unlocked(f.keys(options)));
    EXPECT_FALSE(f.store->peek(HistoryKeys::wrappedKeyName(kAccount)));
    ASSERT_TRUE(f.store->peek(HistoryKeys::localWrappedKeyName(kAccount)));
    // Migration wraps the same key anew and keeps the half. Old and new record therefore both fit
    // it while they lie side by side.
    EXPECT_EQ(f.store->peek(HistoryKeys::deviceKeyName(kAccount)), kDeviceHalf);
    // And the migrated record opens again.
    const auto again = f.unlocked(f.keys(options));
    ASSERT_TRUE(again);
    EXPECT_EQ(toHex(again->exportForLink().view()), kHistoryKeyHex);

    // Leftovers beside a mode-3 record go as well.
    f.store->put(HistoryKeys::wrappedKeyName(kAccount), kMode1Record);
    f.store->put(HistoryKeys::protectedKeyName(kAccount), kMode2Record);
    ASSERT_TRUE(f.unlocked(f.keys(options)));
    // These leftovers must go: a mode-1 record opens without a PIN or a local key, so keeping it
    // would undo the protection of the mode-3 record.
    EXPECT_FALSE(f.store->peek(HistoryKeys::wrappedKeyName(kAccount)));
    EXPECT_FALSE(f.store->peek(HistoryKeys::protectedKeyName(kAccount)));
}

// Each row starts from a device that holds its half and a server that holds the share, and then
// changes what the unlock finds. Besides the right sentence, the unlock must leave the store as it
// was and must not destroy the history on the server.
TEST(HistoryKeys, RefusesWhatCannotOpenTheStoredKey)
{
    // 32 zero bytes are what a wiped key looks like. The pointer is there, so a check for null
    // alone would not notice it.
    const auto localLocked = [] {
        auto wiped = std::make_shared<core::SecretBytes>(32);
        return std::shared_ptr<const core::SecretBytes>(wiped);
    };
    const struct
    {
        const char *why;
        // Runs after the share and the half are planted, so a row can take them away or damage
        // them again.
        std::function<void(KeyStoreFixture &, HistoryKeys::Options &)> arrange;
        std::string message;
        // Set where the key cannot be put together again on this device: the server has another
        // generation or no key, or the half is missing. Locked sessions and unreadable data leave
        // it unset.
        bool destroyed;
    } cases[] = {
        {"mode 3 while the session is locked",
            [](auto &f, auto &) {
                f.store->put(HistoryKeys::localWrappedKeyName(kAccount), kMode3Record);
            },
            "Для открытия истории нужен локальный PIN.", false},
        {"mode 2 without a proof",
            [](auto &f, auto &) {
                f.store->put(HistoryKeys::protectedKeyName(kAccount), kMode2Record);
            },
            "Для открытия истории нужен PIN.", false},
        {"a wiped local key",
            [&](auto &f, auto &o) {
                f.store->put(HistoryKeys::localWrappedKeyName(kAccount), kMode3Record);
                o.localKey = localLocked();
            },
            "Приложение заблокировано. Введите PIN.", false},
        {"a legacy record that says protected",
            [](auto &f, auto &) {
                // The record itself is mode 1 and would open without a PIN. The note that the
                // account is guarded comes first, so an old record cannot be used to get round the
                // PIN.
                f.pinRecords->guarded = true;
                f.store->put(HistoryKeys::wrappedKeyName(kAccount), kMode1Record);
            },
            "Для открытия истории нужен локальный PIN.", false},
        {"the server's generation moved on",
            [](auto &f, auto &) {
                f.store->put(HistoryKeys::wrappedKeyName(kAccount), kMode1Record);
                // The record belongs to kGeneration and the server is one ahead, so its share no
                // longer fits this record.
                f.gateway->generation = kGeneration + 1;
            },
            "История уничтожена на сервере.", true},
        {"the server holds no key",
            [](auto &f, auto &) {
                f.store->put(HistoryKeys::wrappedKeyName(kAccount), kMode1Record);
                f.gateway->shareBytes.reset();
            },
            "История уничтожена на сервере.", true},
        {"the device half is missing",
            [](auto &f, auto &) {
                f.store->put(HistoryKeys::wrappedKeyName(kAccount), kMode1Record);
                (void)settle(f.store->remove(HistoryKeys::deviceKeyName(kAccount)));
            },
            "Половина ключа истории на устройстве потеряна.", true},
        // An unreadable half is the decoder's format error (no message of ours).
        {"the device half is 31 bytes",
            [](auto &f, auto &) {
                f.store->put(HistoryKeys::wrappedKeyName(kAccount), kMode1Record);
                f.store->put(HistoryKeys::deviceKeyName(kAccount),
                    core::base64::encode(std::vector<std::uint8_t>(31, 1)));
            },
            "", false},
        {"the device half is not canonical Base64",
            [](auto &f, auto &) {
                f.store->put(HistoryKeys::wrappedKeyName(kAccount), kMode1Record);
                std::string text = kDeviceHalf;
                // 32 bytes are 256 bits, or 42 full characters of 6 bits and 4 bits more. The 43rd
                // character, just before the "=", thus has two unused bits that must be zero; "B"
                // has the value 1 and sets one of them.
                text[text.size() - 2] = 'B'; // stray padding bits
                f.store->put(HistoryKeys::deviceKeyName(kAccount), text);
            },
            "", false},
        {"the device half is not Base64",
            [](auto &f, auto &) {
                f.store->put(HistoryKeys::wrappedKeyName(kAccount), kMode1Record);
                f.store->put(HistoryKeys::deviceKeyName(kAccount), "half*");
            },
            "", false},
        {"the record is not JSON",
            [](auto &f, auto &) { f.store->put(HistoryKeys::wrappedKeyName(kAccount), "{"); },
            "Ключ истории на устройстве повреждён.", false},
        {"the record was sealed for another mode",
            [](auto &f, auto &) {
                // The text is a well-formed record under the mode-1 name. It fails when it is
                // decrypted, hence the sentence about damaged data and not the one about a damaged
                // key.
                f.store->put(HistoryKeys::wrappedKeyName(kAccount), kMode3Record);
            },
            "Зашифрованные данные истории повреждены.", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        KeyStoreFixture f;
        f.serverHoldsVectorShare();
        f.deviceHoldsVectorHalf();
        HistoryKeys::Options options;
        c.arrange(f, options);
        // Taken after the row has made its changes, so the later comparison shows what the unlock
        // itself did.
        const auto snapshot = f.store->entries();
        const auto outcome = settle(f.keys(std::move(options)).unlock());
        // The decoder's error passes through with its own type, so these rows check the type and
        // that it is not a history failure.
        if (c.message.empty()) {
            EXPECT_TRUE(outcome.failure<core::FormatError>());
            EXPECT_FALSE(historyFailure(outcome));
        } else {
            const auto failure = historyFailure(outcome);
            ASSERT_TRUE(failure);
            EXPECT_EQ(failure->message(), c.message);
            EXPECT_EQ(failure->destroyed(), c.destroyed);
        }
        EXPECT_EQ(f.store->entries(), snapshot);
        EXPECT_EQ(f.gateway->destroyCalls, 0);
    }
}

// Neither the device nor the server has a key. The first unlock creates generation 1, and the
// second opens the same key from the store.
TEST(HistoryKeys, AnEmptyDeviceStartsTheFirstHistoryWithoutAsking)
{
    KeyStoreFixture f;
    const auto key = f.unlocked(f.keys());
    ASSERT_TRUE(key);
    EXPECT_EQ(key->generation(), 1);
    EXPECT_EQ(f.gateway->destroyCalls, 1); // sent all the same
    // The server holds no history that could be lost, so the sole-device question is not asked.
    EXPECT_EQ(f.checks, 0);
    EXPECT_TRUE(f.store->peek(HistoryKeys::wrappedKeyName(kAccount)));
    EXPECT_TRUE(f.store->peek(HistoryKeys::deviceKeyName(kAccount)));
    const auto again = f.unlocked(f.keys());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->exportForLink(), key->exportForLink());

    // With a local key the first record is written in mode 3 at once, without a mode-1 record that
    // would have to be migrated.
    KeyStoreFixture g;
    HistoryKeys::Options options;
    options.localKey = g.localKey();
    ASSERT_TRUE(g.unlocked(g.keys(options)));
    EXPECT_TRUE(g.store->peek(HistoryKeys::localWrappedKeyName(kAccount)));
    EXPECT_FALSE(g.store->peek(HistoryKeys::wrappedKeyName(kAccount)));
}

// The server has a history and this device has no record of it. Whether it may be replaced depends
// on the sole-device check alone, which is asked once.
TEST(HistoryKeys, ReplacesAServerHistoryOnlyOnTheSoleDevice)
{
    // No record here, but the server holds a history. Another device may hold it: link, no
    // reset offered, nothing written.
    const struct
    {
        const char *why;
        // No value means that the check got no answer. It is treated like false, because a wrong
        // guess would destroy a history that another device still uses.
        std::optional<bool> sole;
    } refused[] = {
        {"another device", false},
        {"the check has no answer", std::nullopt},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.why);
        KeyStoreFixture f;
        f.serverHoldsVectorShare();
        // A half without a record does not count as a key of this device, so the unlock still asks
        // for a link through QR.
        f.deviceHoldsVectorHalf();
        f.soleDevice = c.sole;
        const auto snapshot = f.store->entries();
        const auto outcome = settle(f.keys().unlock());
        ASSERT_TRUE(historyFailure(outcome));
        EXPECT_EQ(historyFailure(outcome)->message(),
            "Ключ истории уже существует. Подключите устройство через QR.");
        EXPECT_FALSE(historyFailure(outcome)->destroyed());
        EXPECT_EQ(f.checks, 1);
        EXPECT_EQ(f.gateway->destroyCalls, 0);
        EXPECT_EQ(f.gateway->createCalls, 0);
        EXPECT_EQ(f.store->entries(), snapshot);
    }

    // On the sole device the new history starts at once, in the mode the session allows.
    for (const bool withLocalKey : {false, true}) {
        SCOPED_TRACE(withLocalKey ? "local key" : "no local key");
        // The sole-device answer stays as the fixture sets it, and that answer lets the
        // replacement go ahead.
        KeyStoreFixture f;
        f.serverHoldsVectorShare();
        HistoryKeys::Options options;
        if (withLocalKey)
            options.localKey = f.localKey();
        const auto key = f.unlocked(f.keys(options));
        ASSERT_TRUE(key);
        EXPECT_EQ(f.checks, 1);
        EXPECT_EQ(f.gateway->destroyCalls, 1);
        EXPECT_EQ(f.gateway->createCalls, 1);
        // The old history is destroyed and one new key is created, so the generation goes from
        // kGeneration to kGeneration + 1.
        EXPECT_EQ(key->generation(), kGeneration + 1);
        EXPECT_EQ(bool(f.store->peek(HistoryKeys::localWrappedKeyName(kAccount))), withLocalKey);
        EXPECT_EQ(bool(f.store->peek(HistoryKeys::wrappedKeyName(kAccount))), !withLocalKey);
        const auto again = f.unlocked(f.keys(options));
        ASSERT_TRUE(again);
        EXPECT_EQ(again->exportForLink(), key->exportForLink());
        // Still one: the second unlock opened the stored key and did not replace the history
        // again.
        EXPECT_EQ(f.gateway->destroyCalls, 1);
    }
}

// A device under the PIN lock keeps its key in records of the lock's revisions, which a store
// without the session's identity does not read. While the session is locked its holders are
// built without one: that store finds nothing of its own, and must not take the sole device's
// history for lost and replace it.
TEST(HistoryKeys, ALockedDeviceUnderThePinLockNeverStartsAHistoryOfItsOwn)
{
    const struct
    {
        const char *why;
        // In these rows a refusal needs scoped together with half or protocolHistory. scoped alone
        // is not enough, and neither is a half on a device that was never scoped.
        bool scoped;
        bool half;
        bool protocolHistory;
        bool refused;
    } cases[] = {
        {"under the lock's protocol", true, true, false, true},
        // The reset that keeps the PIN deletes the half and the records and asks the next
        // unlock under the PIN for the new history; a record whose half is lost waits for it.
        {"a new history asked for under the PIN", true, false, true, true},
        // The lock's set-up remembers its revision before a device without any history has a
        // key to wrap: that device starts the history as any other.
        {"no half of a key yet", true, false, false, false},
        {"never under the lock's protocol", false, true, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        KeyStoreFixture f;
        f.serverHoldsVectorShare();
        if (c.half)
            f.deviceHoldsVectorHalf();
        f.pinRecords->scoped = c.scoped;
        f.pinRecords->protocolHistory = c.protocolHistory;
        const auto snapshot = f.store->entries();
        const auto outcome = settle(f.keys().unlock());
        // The server holds a share in these rows too, so success here means that its history was
        // replaced by one new key.
        if (!c.refused) {
            EXPECT_TRUE(outcome.succeeded());
            EXPECT_EQ(f.gateway->createCalls, 1);
            continue;
        }
        ASSERT_TRUE(historyFailure(outcome));
        EXPECT_EQ(historyFailure(outcome)->message(), "Приложение заблокировано. Введите PIN.");
        EXPECT_FALSE(historyFailure(outcome)->destroyed());
        // The refusal comes before the sole-device question. A locked session asks for the PIN
        // even where the answer would have permitted a new history.
        EXPECT_EQ(f.checks, 0);
        EXPECT_EQ(f.gateway->destroyCalls, 0);
        EXPECT_EQ(f.gateway->createCalls, 0);
        EXPECT_EQ(f.store->entries(), snapshot);
    }
}

// An unlock that meets a faulty keychain may succeed or fail; the outcome is not checked. What
// counts is that the server's history stays, no new key is made, and the stored key still opens
// afterwards.
TEST(HistoryKeys, AFailingKeychainNeverDestroysTheServerHistory)
{
    // Every read and write of an unlock, made to fail or to lie. (A record the keychain does not
    // find is an empty device: on the sole device that starts a new history, as tested above.)
    const struct
    {
        const char *why;
        Op operation;
        // Fail reports an error, Absent reads as if the entry did not exist, and Lose drops the
        // change without a word. The last two look like valid answers, so they are the ones that
        // could mislead an unlock into starting over.
        Fault fault;
        std::string key;
    } cases[] = {
        {"mode-1 record read fails", Op::Read, Fault::Fail, "zemaro.history.wrapped.v1."},
        {"device half reads absent", Op::Read, Fault::Absent, "zemaro.history.device.v1."},
        {"device half read fails", Op::Read, Fault::Fail, "zemaro.history.device.v1."},
        {"mode-3 record write lost", Op::Write, Fault::Lose, "zemaro.history.wrapped.v3."},
        {"mode-3 record write fails", Op::Write, Fault::Fail, "zemaro.history.wrapped.v3."},
        {"mode-1 record removal lost", Op::Remove, Fault::Lose, "zemaro.history.wrapped.v1."},
    };
    // Without a local key this unlock writes and removes nothing, so the three faults on writing
    // and removing come into play in the second pass.
    for (const bool withLocalKey : {false, true}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.why) + (withLocalKey ? " (local key)" : ""));
            KeyStoreFixture f;
            f.serverHoldsVectorShare();
            f.deviceHoldsVectorHalf();
            f.store->put(HistoryKeys::wrappedKeyName(kAccount), kMode1Record);
            // The fault stays until clearFaults, so reading again or trying twice inside the
            // unlock meets it as well.
            f.store->injectAlways(c.operation, c.fault, c.key + kAccount);
            HistoryKeys::Options options;
            if (withLocalKey)
                options.localKey = f.localKey();
            (void)settle(f.keys(options).unlock());
            EXPECT_EQ(f.gateway->destroyCalls, 0);
            EXPECT_EQ(f.gateway->createCalls, 0);
            EXPECT_TRUE(f.gateway->shareBytes);
            // The stored key survives: once the keychain answers again, it opens.
            f.store->clearFaults();
            // This also fixes the order of a migration. If the mode-1 record were removed before
            // the mode-3 record was known to be stored, a lost write would leave nothing to open
            // here.
            EXPECT_TRUE(f.unlocked(f.keys(options)));
        }
    }
}

// An import is accepted where nothing is stored, or where key and generation equal what is stored.
// It cannot be used to swap a device's key.
TEST(HistoryKeys, ImportsIntoAnEmptyStoreAndOnlyTheSameKeyOtherwise)
{
    KeyStoreFixture f;
    f.serverHoldsVectorShare();
    ASSERT_TRUE(settle(f.keys().importKey(secretHex(kHistoryKeyHex), kGeneration)).succeeded());
    const auto key = f.unlocked(f.keys());
    ASSERT_TRUE(key);
    EXPECT_EQ(toHex(key->exportForLink().view()), kHistoryKeyHex);

    // Clears the log so that the repeated import is seen alone: it has to succeed without writing.
    f.store->clearCalls();
    EXPECT_TRUE(settle(f.keys().importKey(secretHex(kHistoryKeyHex), kGeneration)).succeeded());
    EXPECT_TRUE(f.store->keysOf(Op::Write).empty());
    const struct
    {
        const char *why;
        // Two digits make one byte: 64 digits give a key of the right length but other content,
        // and 62 give 31 bytes.
        std::string keyHex;
        std::int64_t generation;
    } refused[] = {
        {"another key", std::string(64, 'a'), kGeneration},
        {"another generation", kHistoryKeyHex, kGeneration + 1},
        {"a short key", std::string(62, 'a'), kGeneration},
        {"generation 0", kHistoryKeyHex, 0},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.why);
        const auto outcome = settle(f.keys().importKey(secretHex(c.keyHex), c.generation));
        ASSERT_TRUE(historyFailure(outcome));
        EXPECT_EQ(historyFailure(outcome)->message(), "Нельзя заменить ключ истории устройства.");
    }
    KeyStoreFixture g; // the server has moved on
    g.serverHoldsVectorShare();
    // The link carries a key one generation behind the server. The device is empty, so this is not
    // a refused replacement; the history that the key belongs to is gone, and the destroyed flag
    // says so.
    const auto outcome = settle(g.keys().importKey(secretHex(kHistoryKeyHex), kGeneration - 1));
    ASSERT_TRUE(historyFailure(outcome));
    EXPECT_TRUE(historyFailure(outcome)->destroyed());
}

// A half without a record may be left over from an earlier history. Creating a key and importing
// one both replace it and do not build on it.
TEST(HistoryKeys, ACreationOrAnImportIntoAnEmptyStoreWritesANewDeviceHalf)
{
    const struct
    {
        const char *why;
        bool import;
    } cases[] = {{"a new history on the sole device", false}, {"an import", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        KeyStoreFixture f;
        f.serverHoldsVectorShare();
        f.deviceHoldsVectorHalf();
        if (c.import) {
            ASSERT_TRUE(
                settle(f.keys().importKey(secretHex(kHistoryKeyHex), kGeneration)).succeeded());
        } else {
            ASSERT_TRUE(f.unlocked(f.keys()));
        }
        const auto half = f.store->peek(HistoryKeys::deviceKeyName(kAccount));
        ASSERT_TRUE(half);
        // The planted half must be gone, and its successor must decode to a full 32 bytes.
        EXPECT_NE(*half, kDeviceHalf);
        EXPECT_EQ(core::base64::decode(*half)->size(), 32u);
        // Opening again proves that the record was made with the new half. If only one of the two
        // had been renewed, the unlock would fail.
        const auto key = f.unlocked(f.keys());
        ASSERT_TRUE(key);
        // A created key is new, so there is no fixed value to compare it with; an imported key
        // must come back unchanged.
        if (c.import) {
            EXPECT_EQ(toHex(key->exportForLink().view()), kHistoryKeyHex);
        }
    }
}

// A change that the keychain silently drops has to be noticed. Without reading back, the unlock
// would hand out a key that cannot be opened the next time.
TEST(HistoryKeys, VerifiesWhatItWrites)
{
    KeyStoreFixture f;
    // The fault is tied to the record's name, so the device half is written as usual and the
    // record alone is lost.
    f.store->inject(Op::Write, Fault::Lose, 1, HistoryKeys::wrappedKeyName(kAccount));
    const auto outcome = settle(f.keys().unlock());
    ASSERT_TRUE(historyFailure(outcome));
    EXPECT_EQ(historyFailure(outcome)->message(), "Не удалось сохранить ключ истории.");

    KeyStoreFixture g;
    g.serverHoldsVectorShare();
    g.deviceHoldsVectorHalf();
    g.store->put(HistoryKeys::wrappedKeyName(kAccount), kMode1Record);
    // The old record stays although its removal seemed to work. The unlock must report this, since
    // that record still opens without the local key.
    g.store->inject(Op::Remove, Fault::Lose, 1, HistoryKeys::wrappedKeyName(kAccount));
    HistoryKeys::Options options;
    options.localKey = g.localKey();
    const auto migrated = settle(g.keys(std::move(options)).unlock());
    ASSERT_TRUE(historyFailure(migrated));
    EXPECT_EQ(historyFailure(migrated)->message(), "Не удалось удалить прежнюю обёртку ключа.");
    // Writing comes before removing, so a failure at this point leaves two usable records and not
    // none. A later unlock with the local key can clear the old one away.
    EXPECT_TRUE(g.store->peek(HistoryKeys::localWrappedKeyName(kAccount))); // written first
}

} // namespace
} // namespace history::test
