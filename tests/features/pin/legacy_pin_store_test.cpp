// The four-digit PIN's device side: the key derivation, the local record read as hostile keychain
// text, and the attempt counter with its lock-outs, driven by a hand-moved clock.
#include "core/encoding/base64.h"
#include "core/session/completion.h"
#include "core/storage/memory_key_value_store.h"
#include "features/pin/domain/pin_failure.h"
#include "features/pin/legacy/legacy_pin_crypto.h"
#include "features/pin/legacy/local_pin_store.h"
#include "settle.h"

#include <QTimer>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace pin::test {

namespace {

using Op = core::MemoryKeyValueStore::Operation;
using Fault = core::MemoryKeyValueStore::Fault;
using Counter = LocalPinAttempts::Counter;

const std::string kAccount = "0b6c3c1e-5a3e-4f8e-9d5e-2b1f0c7a9e11";
constexpr std::int64_t kNow = 1'760'000'000'000;
constexpr std::int64_t kDay = LocalPinAttempts::kDayMs;

// Base64 of equal bytes. The tests care about the decoded size, so a length rule is probed by
// asking for one byte more or less.
std::string b64(std::size_t size, std::uint8_t fill = 7)
{
    return core::base64::encode(std::vector<std::uint8_t>(size, fill));
}

template <class T> std::string messageOf(const testing_support::Outcome<T> &outcome)
{
    if (const auto failure = outcome.template failure<core::Failure>())
        return failure->message();
    return outcome.succeeded() ? "ok" : "other";
}

// For the parse functions, which throw at once and return no task. A lambda does not match the
// Outcome template, so the call lands here. An exception other than core::Failure passes through
// and fails the test.
std::string messageOf(const std::function<void()> &action)
{
    try {
        action();
    } catch (const core::Failure &failure) {
        return failure.message();
    }
    return "ok";
}

QCoro::Task<core::SecretBytes> keyOf(std::uint8_t fill)
{
    co_return core::SecretBytes(std::vector<std::uint8_t>(32, fill));
}

// The co_return after the throw makes this a coroutine, so the failure arrives through the task,
// as that of a real wrong PIN does.
QCoro::Task<core::SecretBytes> refused()
{
    throw PinFailure("Неверный локальный PIN.");
    co_return core::SecretBytes();
}

// The store and the counter work on one in-memory keychain under one account, so attempts counted
// by local.unlock can be read back with counter(). Members are built in the order they are
// declared: store, now and clock have to stay above local and attempts, which take them. The clock
// reads now at each call, so a test moves time by assigning to it.
class LegacyPinStoreTest : public ::testing::Test
{
protected:
    std::shared_ptr<core::MemoryKeyValueStore> store
        = std::make_shared<core::MemoryKeyValueStore>();
    std::int64_t now = kNow;
    PinMillisClock clock = [this] { return now; };
    LocalPinStore local {kAccount, store, clock};
    LocalPinAttempts attempts {kAccount, store, clock};
    Salt salt = Salt(16, 3);

    std::optional<Counter> counter() const
    {
        const auto text = store->peek(LocalPinAttempts::storageKey(kAccount));
        if (!text)
            return std::nullopt;
        return LocalPinAttempts::parse(*text);
    }
    // Puts the counter straight into a given state, which saves running nine attempts. It has to
    // carry the fixture's salt, or run would treat it as the counter of an earlier PIN.
    void putCounter(int tries, int level, std::optional<std::int64_t> until)
    {
        store->put(LocalPinAttempts::storageKey(kAccount),
            LocalPinAttempts::write({core::base64::encode(salt), tries, level, until}));
    }
    // Counts one attempt for real; only the unlocking itself is replaced by a task that gives a
    // key or refuses.
    std::string attempt(bool right)
    {
        return messageOf(
            settle(attempts.run(salt, [right] { return right ? keyOf(1) : refused(); })));
    }
};

} // namespace

TEST_F(LegacyPinStoreTest, OnlyFourAsciiDigitsAreAPin)
{
    // The digits of other scripts would pass a check that asks Unicode what a digit is. In UTF-8
    // they also take two or three bytes each, so four of them are 8 or 12 bytes long.
    const struct
    {
        std::string pin;
        bool valid;
    } cases[] = {{"0000", true}, {"1234", true}, {"123", false}, {"12345", false}, {"12a4", false},
        {"12 4", false}, {"", false},
        // Four digits of another script (Arabic-Indic, Devanagari) and full-width ones.
        {"\u0661\u0662\u0663\u0664", false}, {"\u0967\u0968\u0969\u096a", false},
        {"\uff11\uff12\uff13\uff14", false}};
    for (const auto &item : cases)
        EXPECT_EQ(PinCrypto::valid(item.pin), item.valid) << item.pin;

    // The PIN is good here and the salt is one byte short, yet the failure has the same message
    // and code as a malformed PIN.
    const auto bad = settle(PinCrypto::derive("1234", Salt(15, 1)));
    ASSERT_TRUE(bad.failedWith<PinFailure>());
    EXPECT_EQ(bad.failure<PinFailure>()->message(), "PIN должен состоять из четырёх цифр.");
    EXPECT_EQ(bad.failure<PinFailure>()->code(), "format");
    EXPECT_EQ(messageOf(settle(PinCrypto::derive("12a4", Salt(16, 1)))),
        "PIN должен состоять из четырёх цифр.");
}

TEST_F(LegacyPinStoreTest, TheDerivationLeavesTheEventLoopFreeAndFollowsPinAndSalt)
{
    // The event loop keeps turning while the derivation runs on its worker.
    int turns = 0;
    // A timer of interval 0 fires on each pass of the event loop. If the derivation ran on this
    // thread, no pass would happen before it was done and turns could stay 0.
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&turns] { ++turns; });
    ticker.start(0);
    auto first = settle(PinCrypto::derive("1234", salt));
    ticker.stop();
    ASSERT_TRUE(first.succeeded());
    EXPECT_GT(turns, 0);
    ASSERT_EQ(first.value->size(), 32u);

    // One PIN and salt give one key; either one changed gives another.
    auto again = settle(PinCrypto::derive("1234", salt));
    auto otherPin = settle(PinCrypto::derive("1235", salt));
    auto otherSalt = settle(PinCrypto::derive("1234", Salt(16, 4)));
    EXPECT_TRUE(*first.value == *again.value);
    EXPECT_FALSE(*first.value == *otherPin.value);
    EXPECT_FALSE(*first.value == *otherSalt.value);
}

TEST_F(LegacyPinStoreTest, StoredRecordsAreReadOnlyInTheirTwoForms)
{
    // The fields are pasted in as raw JSON, so a row can pass null or a number; text has to go
    // through q first.
    const auto protectedForm = [](std::string salt, std::string serverSalt, std::string data) {
        return R"({"version":1,"protected":true,"salt":)" + salt + R"(,"serverSalt":)" + serverSalt
            + R"(,"data":)" + data + "}";
    };
    const auto q = [](const std::string &text) { return "\"" + text + "\""; };
    const std::string ok = "ok";
    const std::string damaged = "Локальная защита PIN повреждена.";
    // Sizes are exact: 16 bytes for a salt, 32 for a plain key, 72 for sealed data. Version must
    // be the integer 1, so 1.0 fails too. For the non-canonical row, b64(32) ends in "Bwc=";
    // putting H for the c keeps the length of 44, but H is 000111 and its last two bits belong to
    // no byte. Extra keys and 2100 spaces pass, as records have neither a fixed key set nor the
    // counter's limit of 512.
    const struct
    {
        const char *why;
        std::string text;
        std::string expected;
    } cases[] = {
        {"protected", protectedForm(q(b64(16)), q(b64(16)), q(b64(72))), ok},
        {"protected, no server salt", protectedForm(q(b64(16)), "null", q(b64(72))), ok},
        {"not protected", R"({"version":1,"protected":false,"data":)" + q(b64(32)) + "}", ok},
        {"not protected, stray salt ignored",
            R"({"version":1,"protected":false,"salt":7,"data":)" + q(b64(32)) + "}", ok},
        {"sealed data of 71 bytes", protectedForm(q(b64(16)), "null", q(b64(71))), damaged},
        {"plain key of 31 bytes", R"({"version":1,"protected":false,"data":)" + q(b64(31)) + "}",
            damaged},
        {"server salt of 15 bytes", protectedForm(q(b64(16)), q(b64(15)), q(b64(72))), damaged},
        {"server salt a number", protectedForm(q(b64(16)), "16", q(b64(72))), damaged},
        {"salt of 17 bytes", protectedForm(q(b64(17)), "null", q(b64(72))), damaged},
        {"protected without salt",
            R"({"version":1,"protected":true,"serverSalt":null,"data":)" + q(b64(72)) + "}",
            damaged},
        {"protected as text",
            R"({"version":1,"protected":"true","salt":)" + q(b64(16)) + R"(,"data":)" + q(b64(72))
                + "}",
            damaged},
        {"version 2", R"({"version":2,"protected":false,"data":)" + q(b64(32)) + "}", damaged},
        {"version as text", R"({"version":"1","protected":false,"data":)" + q(b64(32)) + "}",
            damaged},
        {"version as fraction", R"({"version":1.0,"protected":false,"data":)" + q(b64(32)) + "}",
            damaged},
        {"no version", R"({"protected":false,"data":)" + q(b64(32)) + "}", damaged},
        {"data not canonical Base64",
            R"({"version":1,"protected":false,"data":")" + b64(32).substr(0, 42) + "H=\"}",
            damaged},
        {"data in the URL alphabet",
            R"({"version":1,"protected":false,"data":")" + std::string(43, '_') + "=\"}", damaged},
        // Only the named keys are read.
        {"an unknown key",
            R"({"version":1,"protected":false,"data":)" + q(b64(32)) + R"(,"pin":"1234"})", ok},
        {"a list", "[1]", damaged},
        {"not JSON", "{\"version\":1,", damaged},
        {"long",
            R"({"version":1,"protected":false,"data":)" + q(b64(32)) + std::string(2100, ' ') + "}",
            ok},
    };
    for (const auto &item : cases)
        EXPECT_EQ(messageOf([&item] { LocalPinStore::parse(item.text); }), item.expected)
            << item.why;
}

TEST_F(LegacyPinStoreTest, AProtectedKeyOpensWithItsPinAndAWrongPinCountsOneAttempt)
{
    const auto key = core::SecretBytes::random(32);
    ASSERT_TRUE(settle(local.protect("2468", key.copy(), Salt(16, 9))).succeeded());
    const auto text = store->peek(LocalPinStore::storageKey(kAccount));
    ASSERT_TRUE(text);
    // The written form, keys in their order.
    std::vector<std::string> keys;
    // ordered_json keeps the keys as written. Plain nlohmann::json would sort them, data first and
    // version last, and the check below could not see the order.
    const auto parsed = nlohmann::ordered_json::parse(*text);
    for (auto item = parsed.begin(); item != parsed.end(); ++item)
        keys.push_back(item.key());
    EXPECT_EQ(
        keys, (std::vector<std::string> {"version", "protected", "salt", "serverSalt", "data"}));
    auto record = settle(local.read());
    ASSERT_TRUE(record.succeeded() && *record.value);
    EXPECT_TRUE((*record.value)->isProtected);
    EXPECT_EQ((*record.value)->serverSalt, Salt(16, 9));

    // unlock takes the record over, so each call gets a copy and the one read above can be used
    // three times.
    auto wrong = settle(local.unlock("1357", (*record.value)->copy()));
    EXPECT_EQ(messageOf(wrong), "Неверный локальный PIN.");
    ASSERT_TRUE(counter());
    EXPECT_EQ(counter()->attempts, 1);

    auto right = settle(local.unlock("2468", (*record.value)->copy()));
    ASSERT_TRUE(right.succeeded());
    EXPECT_TRUE(*right.value == key);
    // The right PIN sets the count back to 0, so wrong tries before a success do not add up
    // towards a lock.
    EXPECT_EQ(counter()->attempts, 0);
    EXPECT_EQ(counter()->lockedUntil, std::nullopt);

    // The sealed key is bound to its account.
    LocalPinStore other("7d1e9c55-3f0a-4b2c-8e4d-6a5b4c3d2e1f", store, clock);
    // PIN and record are the right ones and only the account id differs, so the id must take part
    // in the sealing. A record copied to another account does not open.
    EXPECT_EQ(messageOf(settle(other.unlock("2468", (*record.value)->copy()))),
        "Неверный локальный PIN.");
}

TEST_F(LegacyPinStoreTest, ARecordWithoutPinGivesItsKeyToAnyPinAndCountsNothing)
{
    const auto key = core::SecretBytes::random(32);
    ASSERT_TRUE(settle(local.remove(key.copy())).succeeded());
    auto plain = settle(local.unprotectedKey());
    ASSERT_TRUE(plain.succeeded() && *plain.value);
    EXPECT_TRUE(**plain.value == key);
    auto record = settle(local.read());
    // Cleared after the read, so the list below holds only what unlock does: for a plain record it
    // touches neither the record nor the counter.
    store->clearCalls();
    auto opened = settle(local.unlock("not a pin", (*record.value)->copy()));
    ASSERT_TRUE(opened.succeeded());
    EXPECT_TRUE(*opened.value == key);
    EXPECT_TRUE(store->calls().empty());

    // A protected record has no plain key; a key that is not 32 bytes is refused.
    ASSERT_TRUE(settle(local.protect("1111", key.copy(), std::nullopt)).succeeded());
    EXPECT_FALSE(*settle(local.unprotectedKey()).value);
    EXPECT_EQ(messageOf(settle(local.remove(core::SecretBytes::random(31)))),
        "Локальный секрет PIN повреждён.");
    EXPECT_EQ(messageOf(settle(local.protect("1111", core::SecretBytes(), std::nullopt))),
        "Локальный секрет PIN повреждён.");
}

TEST_F(LegacyPinStoreTest, AWriteThatDoesNotReadBackFails)
{
    // The write is dropped without an error, so only reading the value back can reveal it.
    store->inject(Op::Write, Fault::Lose);
    EXPECT_EQ(messageOf(settle(local.remove(core::SecretBytes::random(32)))),
        "Не удалось сохранить локальную защиту PIN.");
    store->inject(Op::Write, Fault::Lose);
    EXPECT_EQ(attempt(true), "Не удалось сохранить счётчик попыток PIN.");
    // The counted attempt stays counted when only the clearing write is lost.
    store->inject(Op::Write, Fault::Lose, 2);
    // The first write, which counts the attempt, holds; the second, which clears it after the
    // right PIN, is lost. The attempt fails although the key was opened. The count is 1 and not 2
    // because the attempt before this one lost its counting write.
    EXPECT_EQ(attempt(true), "Не удалось сохранить счётчик попыток PIN.");
    EXPECT_EQ(counter()->attempts, 1);
}

TEST_F(LegacyPinStoreTest, TheTenthAttemptLocksForADayAndItsSuccessClearsTheLock)
{
    for (int i = 1; i <= 9; ++i)
        EXPECT_EQ(attempt(false), "Неверный локальный PIN.");
    EXPECT_EQ(*counter(), (Counter {core::base64::encode(salt), 9, 0, std::nullopt}));

    // Wrong tenth: the lock holds; it is refused without running and without writing.
    EXPECT_EQ(attempt(false), "Неверный локальный PIN.");
    // The tenth attempt starts the count again at 0, raises the level to 1 and sets the end of the
    // lock one day ahead. Its message is still that of a wrong PIN; the lock message comes from
    // the next attempt.
    EXPECT_EQ(*counter(), (Counter {core::base64::encode(salt), 0, 1, kNow + kDay}));
    store->clearCalls();
    bool ran = false;
    auto locked = settle(attempts.run(salt, [&ran] {
        ran = true;
        return keyOf(1);
    }));
    EXPECT_EQ(messageOf(locked), "Слишком много попыток. Локальный PIN временно заблокирован.");
    EXPECT_FALSE(ran);
    EXPECT_TRUE(store->keysOf(Op::Write).empty());
    const auto until = settle(attempts.lockedUntil(salt));
    EXPECT_EQ(*until.value, core::UtcTime::fromMilliseconds(kNow + kDay));

    // After the day the stored end stays until the next counted attempt replaces it.
    now = kNow + kDay;
    EXPECT_EQ(
        *settle(attempts.lockedUntil(salt)).value, core::UtcTime::fromMilliseconds(kNow + kDay));
    EXPECT_EQ(attempt(true), "ok");
    EXPECT_EQ(*counter(), (Counter {core::base64::encode(salt), 0, 0, std::nullopt}));

    // A right tenth attempt runs and clears the lock it just recorded.
    putCounter(9, 2, std::nullopt);
    // From 9 attempts at level 2 this one is the tenth, so its lock is written before the PIN is
    // tried. Success then clears count, level and lock together.
    EXPECT_EQ(attempt(true), "ok");
    EXPECT_EQ(*counter(), (Counter {core::base64::encode(salt), 0, 0, std::nullopt}));
}

TEST_F(LegacyPinStoreTest, LockOutsGrowByADayUpToSevenDays)
{
    // A lock lasts level + 1 days, and the level then rises by one but stops at 6. Level 5 gives 6
    // days and moves to 6; level 6 gives 7 days and stays, so no lock is longer than a week.
    const struct
    {
        int level;
        std::int64_t days;
        int nextLevel;
    } cases[] = {{0, 1, 1}, {1, 2, 2}, {5, 6, 6}, {6, 7, 6}};
    for (const auto &item : cases) {
        // The earlier lock ended one millisecond ago, so the attempt is let through, and the 9
        // makes it the tenth.
        putCounter(9, item.level, kNow - 1);
        EXPECT_EQ(attempt(false), "Неверный локальный PIN.");
        EXPECT_EQ(*counter(),
            (Counter {core::base64::encode(salt), 0, item.nextLevel, kNow + item.days * kDay}))
            << item.level;
    }
}

TEST_F(LegacyPinStoreTest, StoredCountersAreReadOnlyInTheirForm)
{
    const std::string good = R"("version":1,"salt":"AAAA","attempts":3,"level":1)";
    const std::string damaged = "Счётчик попыток локального PIN повреждён.";
    // The counter is read more strictly than the record: exactly five keys and at most 512
    // characters. Attempts go from 0 to 9, since the tenth turns into a lock, and the level from 0
    // to 6. lockedUntil is null or positive; 18446744073709551615 is 2^64 - 1 and does not fit a
    // signed 64-bit number. The row of 500 spaces is valid JSON and fails by its length alone.
    const struct
    {
        const char *why;
        std::string text;
        bool valid;
    } cases[] = {
        {"well formed", "{" + good + R"(,"lockedUntil":null})", true},
        {"locked", "{" + good + R"(,"lockedUntil":1})", true},
        {"attempts 10", R"({"version":1,"salt":"AAAA","attempts":10,"level":1,"lockedUntil":null})",
            false},
        {"attempts -1", R"({"version":1,"salt":"AAAA","attempts":-1,"level":1,"lockedUntil":null})",
            false},
        {"attempts as fraction",
            R"({"version":1,"salt":"AAAA","attempts":3.0,"level":1,"lockedUntil":null})", false},
        {"level 7", R"({"version":1,"salt":"AAAA","attempts":3,"level":7,"lockedUntil":null})",
            false},
        {"a sixth key", "{" + good + R"(,"lockedUntil":null,"extra":0})", false},
        {"a key missing", "{" + good + "}", false},
        {"lockedUntil 0", "{" + good + R"(,"lockedUntil":0})", false},
        {"lockedUntil negative", "{" + good + R"(,"lockedUntil":-5})", false},
        {"lockedUntil past any date", "{" + good + R"(,"lockedUntil":18446744073709551615})",
            false},
        {"lockedUntil as text", "{" + good + R"(,"lockedUntil":"1"})", false},
        {"salt a number", R"({"version":1,"salt":5,"attempts":3,"level":1,"lockedUntil":null})",
            false},
        {"version 2", R"({"version":2,"salt":"AAAA","attempts":3,"level":1,"lockedUntil":null})",
            false},
        {"longer than 512", "{" + good + R"(,"lockedUntil":null)" + std::string(500, ' ') + "}",
            false},
        {"not JSON", "{", false},
    };
    for (const auto &item : cases)
        EXPECT_EQ(
            messageOf([&item] { LocalPinAttempts::parse(item.text); }), item.valid ? "ok" : damaged)
            << item.why;

    // A damaged counter refuses the attempt without running it.
    store->put(LocalPinAttempts::storageKey(kAccount), "{" + good + "}");
    // Even the right PIN is refused. If damage counted as empty, spoiling the stored text would be
    // a way to start the count anew.
    EXPECT_EQ(attempt(true), damaged);
    // A counter of an earlier local PIN counts as empty.
    store->put(LocalPinAttempts::storageKey(kAccount),
        LocalPinAttempts::write({b64(16, 1), 0, 4, kNow + kDay}));
    // The stored counter is locked for another day at level 4, but its salt is of bytes 1 and the
    // fixture's of bytes 3. So the attempt runs and leaves count 1, level 0 and no lock.
    EXPECT_EQ(attempt(false), "Неверный локальный PIN.");
    EXPECT_EQ(*counter(), (Counter {core::base64::encode(salt), 1, 0, std::nullopt}));
}

TEST_F(LegacyPinStoreTest, AttemptsOfOneAccountTakeTurns)
{
    core::session::Completion release;
    int running = 0;
    int most = 0;
    // The inner lambda captures nothing and gets its state as parameters, which are copied into
    // the coroutine's frame. Captures would stay in the lambda object, which is gone by the time
    // the coroutine resumes after release.
    const auto slow = [&] {
        return [](int *running, int *most,
                   core::session::Completion release) -> QCoro::Task<core::SecretBytes> {
            *most = std::max(*most, ++*running);
            co_await release;
            --*running;
            throw PinFailure("Неверный локальный PIN.");
        }(&running, &most, release);
    };
    // The short limit only ends the waiting; the task goes on, held at release, while the second
    // attempt is started.
    auto first = settle(attempts.run(salt, slow), std::chrono::milliseconds(1));
    auto second = settle(attempts.run(salt, slow), std::chrono::milliseconds(1));
    EXPECT_TRUE(first.timedOut && second.timedOut);
    ASSERT_TRUE(spinUntil([&] { return running == 1; }));
    release.fire();
    // A count of 2 shows that the second attempt read what the first had written; run side by
    // side, both could read 0 and write 1. Waiting for running to reach 0 also keeps the two
    // locals alive while a task still points to them.
    ASSERT_TRUE(spinUntil([&] { return counter() && counter()->attempts == 2 && running == 0; }));
    EXPECT_EQ(most, 1);
}

} // namespace pin::test
