/*
 * Tests the key holder in the mode where the session supplies a local key and an envelope
 * identity, and the wrapped key lies in a record named after account, device and revision. Opening
 * needs the server's share, the device's half and that record together. The tests plant these
 * through KeyStoreFixture, run unlock or importKey, and then look at the result, the store and the
 * gateway's call counts. A separate reset entry holds a credential id and asks for a new history;
 * it takes effect only on the sole device.
 */
#include "key_store_fixture.h"

#include <nlohmann/json.hpp>

namespace history::test {
namespace {

using Op = core::MemoryKeyValueStore::Operation;
using Fault = core::MemoryKeyValueStore::Fault;

// Local key and identity together select this mode, with no PIN proof. The result is returned by
// value, so a test can spoil its own copy.
HistoryKeys::Options protocolOptions()
{
    HistoryKeys::Options options;
    options.localKey = KeyStoreFixture::localKey();
    options.envelopeIdentity = KeyStoreFixture::identity();
    return options;
}

// The name contains the identity's revision, so a session with another revision looks at another
// entry.
std::string recordName()
{
    return HistoryKeys::protocolWrappedKeyName(KeyStoreFixture::identity());
}

// Record and expected key are fixed vectors. A change that altered writing and reading in the same
// way would still be caught here.
TEST(HistoryKeysProtocol, UnlocksTheRecordWrittenByTheIndependentTool)
{
    KeyStoreFixture f;
    f.serverHoldsVectorShare();
    f.deviceHoldsVectorHalf();
    f.store->put(recordName(), kMode4Record);
    f.store->put(HistoryKeys::protocolResetName(f.identity()), kCredential); // a leftover
    const auto key = f.unlocked(f.keys(protocolOptions()));
    ASSERT_TRUE(key);
    EXPECT_EQ(toHex(key->exportForLink().view()), kHistoryKeyHex);
    // A successful opening clears the leftover request. If it stayed, it could later permit
    // replacing a history that nobody wants replaced.
    EXPECT_FALSE(f.store->peek(HistoryKeys::protocolResetName(f.identity())));
    // Modes 1 to 3 are never touched in this mode.
    for (const auto &name : f.store->keysOf(Op::Read))
        EXPECT_EQ(name.find("zemaro.history.wrapped.v1"), std::string::npos);
}

// Eight rows edit one thing in a valid record, and the last two replace the whole text. Refusal
// has to come with the same sentence each time, whichever member is wrong.
TEST(HistoryKeysProtocol, RefusesRecordsThatAreNotExactlyItsOwn)
{
    // An ordered document keeps its members in their original order, so an edited copy differs
    // from the valid record in nothing but the edit and perhaps the spacing.
    const auto base = nlohmann::ordered_json::parse(kMode4Record);
    const auto changed = [&](auto edit) {
        auto copy = base;
        edit(copy);
        return copy.dump();
    };
    std::string sealed71 = base["sealed"];
    // This is valid Base64, so decoding cannot be what fails; the sealed part is one whose length
    // or content does not fit.
    sealed71 = core::base64::encode(std::vector<std::uint8_t>(71, 1));
    const struct
    {
        const char *why;
        std::string record;
    } cases[] = {
        {"an eighth member", changed([](auto &j) { j["extra"] = 1; })},
        {"version 3", changed([](auto &j) { j["version"] = 3; })},
        {"another revision", changed([](auto &j) { j["revision"] = kRevision + 1; })},
        {"another device", changed([](auto &j) { j["deviceId"] = kPeer; })},
        {"generation 0", changed([](auto &j) { j["generation"] = 0; })},
        {"generation as text", changed([](auto &j) { j["generation"] = "7"; })},
        {"71 sealed bytes", changed([&](auto &j) { j["sealed"] = sealed71; })},
        {"sealed not canonical", changed([&](auto &j) {
             std::string s = j["sealed"];
             // A line break before the last group of four. A lenient decoder would skip it and get
             // the right bytes, so the row passes only if the text has to be canonical.
             s.insert(s.size() - 4, "\n");
             j["sealed"] = s;
         })},
        {"not JSON", "{"},
        {"2049 characters", std::string(2049, ' ')},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        KeyStoreFixture f;
        // The share and the half are in place, which leaves the record as the one thing that can
        // stop the unlock.
        f.serverHoldsVectorShare();
        f.deviceHoldsVectorHalf();
        f.store->put(recordName(), c.record);
        const auto outcome = settle(f.keys(protocolOptions()).unlock());
        ASSERT_TRUE(historyFailure(outcome));
        EXPECT_EQ(historyFailure(outcome)->message(), "Обёртка защищённой истории повреждена.");
    }
    // Padding up to 2048 characters is still read.
    KeyStoreFixture f;
    f.serverHoldsVectorShare();
    f.deviceHoldsVectorHalf();
    std::string padded2048 = kMode4Record;
    // Trailing spaces are legal JSON whitespace, so the record stays valid and the length alone is
    // tested: 2048 characters is the largest size read.
    padded2048.append(2048 - padded2048.size(), ' ');
    f.store->put(recordName(), padded2048);
    EXPECT_TRUE(f.unlocked(f.keys(protocolOptions())));
}

// The options are checked before the store or the server is used. The mode needs a local key and
// an identity of the same account, and does not accept a PIN proof beside them.
TEST(HistoryKeysProtocol, RefusesAnUnconfirmedProtectionBeforeTouchingAnything)
{
    const struct
    {
        const char *why;
        // Edits one point of otherwise valid options. The wiped key has 32 zero bytes; it reads as
        // a locked session and so gets the sentence that asks for the PIN.
        std::function<void(HistoryKeys::Options &)> edit;
        std::string message;
    } cases[] = {
        {"a PIN proof as well", [](auto &o) { o.pinProof = KeyStoreFixture::proof(); },
            "Защита устройства не подтверждена."},
        {"no local key", [](auto &o) { o.localKey.reset(); }, "Защита устройства не подтверждена."},
        {"an identity of another account", [](auto &o) { o.envelopeIdentity->accountId = kPeer; },
            "Защита устройства не подтверждена."},
        {"a wiped local key",
            [](auto &o) { o.localKey = std::make_shared<const core::SecretBytes>(32); },
            "Приложение заблокировано. Введите PIN."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        KeyStoreFixture f;
        auto options = protocolOptions();
        c.edit(options);
        const auto outcome = settle(f.keys(std::move(options)).unlock());
        ASSERT_TRUE(historyFailure(outcome));
        EXPECT_EQ(historyFailure(outcome)->message(), c.message);
        // No store call and no key request: a check placed after the first read would fail here.
        EXPECT_TRUE(f.store->calls().empty());
        EXPECT_EQ(f.gateway->keyCalls, 0);
    }
}

// The empty string stands for a half that is not stored at all. The mode-1 opening reports a
// missing half as destroyed and an unreadable one as a format error; here the three cases share
// one sentence and leave the flag unset.
TEST(HistoryKeysProtocol, ALostDeviceHalfFailsWithoutTheDestroyedFlag)
{
    // Missing, 31 bytes, not Base64: the gate tries again rather than offering a new history.
    for (const std::string &half : {std::string(),
             core::base64::encode(std::vector<std::uint8_t>(31, 1)), std::string("half*")}) {
        SCOPED_TRACE(half);
        KeyStoreFixture f;
        f.serverHoldsVectorShare();
        f.store->put(recordName(), kMode4Record);
        if (!half.empty())
            f.store->put(HistoryKeys::deviceKeyName(kAccount), half);
        const auto outcome = settle(f.keys(protocolOptions()).unlock());
        ASSERT_TRUE(historyFailure(outcome));
        EXPECT_EQ(
            historyFailure(outcome)->message(), "Половина ключа истории на устройстве потеряна.");
        EXPECT_FALSE(historyFailure(outcome)->destroyed());
    }
}

// Goes step by step through the conditions for a new history: no request, a request under another
// credential, a valid request with another device present, and a valid request on the sole device.
// Only the last one destroys the server's history.
TEST(HistoryKeysProtocol, StartsANewHistoryAfterTheResetRequestOnlyOnTheSoleDevice)
{
    KeyStoreFixture f;
    f.serverHoldsVectorShare();
    auto outcome = settle(f.keys(protocolOptions()).unlock());
    ASSERT_TRUE(historyFailure(outcome));
    EXPECT_EQ(historyFailure(outcome)->message(),
        "Ключ защищённой истории не найден. Подключите устройство через QR.");
    EXPECT_TRUE(historyFailure(outcome)->destroyed());

    // A request under another credential does not count.
    auto other = f.identity();
    other.credentialId = "vesk/pin/1/other";
    // The entry's name holds account, device and revision but not the credential, so the stored
    // value has to be compared as well.
    f.store->put(HistoryKeys::protocolResetName(f.identity()), other.credentialId);
    outcome = settle(f.keys(protocolOptions()).unlock());
    EXPECT_TRUE(historyFailure(outcome));
    EXPECT_EQ(f.gateway->destroyCalls, 0);

    // Writes under the same name and so replaces the foreign credential from the step before.
    ASSERT_TRUE(settle(HistoryKeys::requestProtocolReset(*f.store, f.identity())).succeeded());
    f.soleDevice = false;
    outcome = settle(f.keys(protocolOptions()).unlock());
    ASSERT_TRUE(historyFailure(outcome));
    EXPECT_TRUE(historyFailure(outcome)->destroyed());
    EXPECT_EQ(f.gateway->destroyCalls, 0);
    // The request outlives the refusal, so it can still take effect once this is the sole device,
    // as the next step shows.
    EXPECT_TRUE(f.store->peek(HistoryKeys::protocolResetName(f.identity())));

    f.soleDevice = true;
    const auto key = f.unlocked(f.keys(protocolOptions()));
    ASSERT_TRUE(key);
    EXPECT_EQ(key->generation(), kGeneration + 1);
    EXPECT_EQ(f.gateway->destroyCalls, 1);
    // The request is used up. The new record and half are stored, so the next unlock opens them
    // and does not start over.
    EXPECT_FALSE(f.store->peek(HistoryKeys::protocolResetName(f.identity())));
    EXPECT_TRUE(f.store->peek(recordName()));
    EXPECT_TRUE(f.store->peek(HistoryKeys::deviceKeyName(kAccount)));
    // The identity is remembered once, which lets a later session without an identity learn that
    // this device keeps its key under the PIN lock.
    ASSERT_EQ(f.pinRecords->remembered.size(), 1u);
    EXPECT_EQ(f.pinRecords->remembered.front(), f.identity());
    // A new holder gets the same key from the store, which proves that the record and the half
    // written above fit together.
    const auto again = f.unlocked(f.keys(protocolOptions()));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->exportForLink(), key->exportForLink());
}

// A new revision gets a record of its own, but the half stays as it was. A new half would make a
// record of another revision on this device impossible to open.
TEST(HistoryKeysProtocol, ImportsUnderANewRevisionKeepingTheDeviceHalf)
{
    KeyStoreFixture f;
    f.serverHoldsVectorShare();
    f.deviceHoldsVectorHalf();
    auto next = protocolOptions();
    next.envelopeIdentity->revision = kRevision + 1;
    ASSERT_TRUE(settle(f.keys(next).importKey(secretHex(kHistoryKeyHex), kGeneration)).succeeded());
    EXPECT_EQ(f.store->peek(HistoryKeys::deviceKeyName(kAccount)), kDeviceHalf);
    ASSERT_TRUE(f.store->peek(HistoryKeys::protocolWrappedKeyName(*next.envelopeIdentity)));

    // Importing the same key again is a success without a write. The call log is cleared first so
    // that it shows the second import alone.
    f.store->clearCalls();
    ASSERT_TRUE(settle(f.keys(next).importKey(secretHex(kHistoryKeyHex), kGeneration)).succeeded());
    for (const auto &name : f.store->keysOf(Op::Write))
        ADD_FAILURE() << "wrote " << name;
    // 64 hexadecimal digits make 32 bytes, so length and generation are right and the refusal is
    // about the different key.
    const auto outcome
        = settle(f.keys(next).importKey(secretHex(std::string(64, 'b')), kGeneration));
    ASSERT_TRUE(historyFailure(outcome));
    EXPECT_EQ(historyFailure(outcome)->message(), "Нельзя заменить ключ истории устройства.");
}

TEST(HistoryKeysProtocol, VerifiesTheResetRequest)
{
    core::MemoryKeyValueStore store;
    // The write is dropped without an error, so the loss shows only when the entry is read back.
    store.inject(Op::Write, Fault::Lose);
    const auto outcome
        = settle(HistoryKeys::requestProtocolReset(store, KeyStoreFixture::identity()));
    ASSERT_TRUE(historyFailure(outcome));
    EXPECT_EQ(historyFailure(outcome)->message(), "Не удалось сохранить запрос новой истории.");
}

} // namespace
} // namespace history::test
