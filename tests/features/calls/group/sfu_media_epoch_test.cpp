// The media epoch: its device checks with their reasons, the exact binding text, and sender keys
// that open only for the epoch, call and device set they were sealed for.
#include "core/encoding/base64.h"
#include "core/id/uuid.h"
#include "features/calls/group/sfu_media_epoch.h"
#include "group_crypto_fixture.h"

#include <limits>
#include <nlohmann/json.hpp>

namespace calls::test {
namespace {

// Failure texts are compared whole with what failureOf returns, so rewording one in the calls code
// means changing it here too.
const char kMismatch[] = "Ключ звонка не соответствует составу устройств.";
const char kForged[] = "Подпись звонка не совпала с ключом собеседника.";
const char kDamaged[] = "Данные звонка повреждены.";
// The ids rise in text order from A to C, and the tests give A to Anna, B to Boris and C to Vera.
// The expected bindings list the devices in that same order, whatever order the members came in.
const std::string kDevA = "aaaaaaaa-0000-4000-8000-000000000001";
const std::string kDevB = "bbbbbbbb-0000-4000-8000-000000000002";
const std::string kDevC = "cccccccc-0000-4000-8000-000000000003";
// Valid ids of version 4 and variant 9, so a case that refuses a nonce does so for what the case
// changed.
const std::string kNonceA = "a0a0a0a0-1111-4111-9111-000000000001";
const std::string kNonceB = "b0b0b0b0-1111-4111-9111-000000000002";
const std::string kNonceC = "c0c0c0c0-1111-4111-9111-000000000003";
const std::string kMessageId = "9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a";

// A member with both optional ids filled in, which is what a joined member needs. Cases that want
// one missing or malformed change a copy afterwards.
GroupMemberInfo joined(std::string account, std::string device, std::string nonce)
{
    return {std::move(account), "joined", std::move(device), std::move(nonce)};
}

// An audio call hosted by Boris at revision 0. Gleb is not among the participants, which is what
// makes him the stranger in the device checks.
const GroupCallRoster kRoster {kGroupId, kBoris, {kAnna, kBoris, kVera}, false, 0};

// The constructor does the checking. A refused set must throw CallFailure with one shared message,
// and only deviceReason() tells the faults apart; an exception of another type would escape the
// catch and fail the test.
TEST(SfuMediaEpoch, RefusesABadDeviceSetWithItsReason)
{
    using R = SfuDeviceFailureReason;
    // The good pair. A refusing row either spoils one of these or uses a set with its own fault.
    const auto a = joined(kAnna, kDevA, kNonceA);
    const auto b = joined(kBoris, kDevB, kNonceB);
    // Takes the member by value and changes the copy, so a and b stay good for the rows that
    // follow.
    const auto with = [](GroupMemberInfo m, auto change) {
        change(m);
        return m;
    };
    const struct
    {
        const char *why;
        std::int64_t epoch;
        std::vector<GroupMemberInfo> members;
        // Empty means the set is accepted.
        std::optional<R> reason;
    } cases[] = {
        {"two joined, one invited and one left", 2,
            {b, a, {kVera, "invited", {}, {}}, {kGleb, "left", {}, {}}}, std::nullopt},
        {"a negative epoch", -1, {a, b}, R::invalidEpoch},
        {"nobody joined", 0, {{kAnna, "invited", {}, {}}}, R::emptyMembers},
        {"a stranger joined", 1, {a, joined(kGleb, kDevC, kNonceC)}, R::unexpectedMember},
        {"no device id", 1, {a, with(b, [](auto &m) { m.deviceId.reset(); })}, R::missingDeviceId},
        {"no nonce", 1, {a, with(b, [](auto &m) { m.mediaNonce.reset(); })}, R::missingMediaNonce},
        {"a nonce not an id", 1, {a, with(b, [](auto &m) { m.mediaNonce = "<nonce>"; })},
            R::invalidMediaNonce},
        {"an account twice", 1, {a, b, joined(kAnna, kDevC, kNonceC)}, R::duplicateMember},
        // Checked member by member in device order: Anna's missing id comes before Boris.
        {"the first device's fault wins", 1,
            {with(b, [](auto &m) { m.mediaNonce.reset(); }),
                with(a, [](auto &m) { m.deviceId.reset(); })},
            R::missingDeviceId},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        try {
            const SfuMediaEpoch epoch(kRoster, c.epoch, c.members);
            EXPECT_FALSE(c.reason) << "accepted";
            // The accepted row has four members but only two devices: Vera, who is invited, and
            // Gleb, who left, are not counted. Gleb is not even on the roster, so membership is
            // asked only of those who joined.
            EXPECT_EQ(epoch.devices().size(), 2u);
        } catch (const CallFailure &e) {
            EXPECT_EQ(e.message(), "Неверный состав устройств звонка.");
            EXPECT_EQ(e.deviceReason(), c.reason);
        }
    }
}

// A device id needs only the 8-4-4-4-12 shape; a nonce is a valid id. Either in either case.
TEST(SfuMediaEpoch, AsksDeviceIdsForTheirShapeAndNoncesForAValidId)
{
    using R = SfuDeviceFailureReason;
    // Anna's device stays good and only Boris's ids change. Version and variant digits do not
    // matter for a device id, so version 9 passes there, while the same digit in a nonce is
    // refused. A nonce of version 8 with variant b still passes, as do the nil and all-f ids.
    const struct
    {
        const char *why;
        std::string deviceId;
        std::string nonce;
        std::optional<R> reason;
    } cases[] = {
        {"an upper-case device id", "BBBBBBBB-0000-4000-8000-00000000000B", kNonceB, std::nullopt},
        {"a device id of version 9", "bbbbbbbb-0000-9000-8000-000000000002", kNonceB, std::nullopt},
        {"a device id of variant c", "bbbbbbbb-0000-4000-c000-000000000002", kNonceB, std::nullopt},
        {"a nil device id", "00000000-0000-0000-0000-000000000000", kNonceB, std::nullopt},
        {"a device id with a letter past f", "bbbbbbbb-0000-4000-8000-00000000000g", kNonceB,
            R::invalidDeviceId},
        {"a device id without hyphens", "bbbbbbbb000040008000000000000002", kNonceB,
            R::invalidDeviceId},
        {"a device id one digit short", "bbbbbbbb-0000-4000-8000-00000000002", kNonceB,
            R::invalidDeviceId},
        {"an upper-case nonce", kDevB, "B0B0B0B0-1111-4111-9111-00000000000A", std::nullopt},
        {"a nil nonce", kDevB, "00000000-0000-0000-0000-000000000000", std::nullopt},
        {"an all-f nonce", kDevB, "ffffffff-ffff-ffff-ffff-ffffffffffff", std::nullopt},
        {"a nonce of version 8", kDevB, "b0b0b0b0-1111-8111-b111-000000000002", std::nullopt},
        {"a nonce of version 9", kDevB, "b0b0b0b0-1111-9111-9111-000000000002",
            R::invalidMediaNonce},
        {"a nonce of variant c", kDevB, "b0b0b0b0-1111-4111-c111-000000000002",
            R::invalidMediaNonce},
        {"a nonce of variant 7", kDevB, "b0b0b0b0-1111-4111-7111-000000000002",
            R::invalidMediaNonce},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        const std::vector<GroupMemberInfo> members {
            joined(kAnna, kDevA, kNonceA), joined(kBoris, c.deviceId, c.nonce)};
        try {
            const SfuMediaEpoch epoch(kRoster, 1, members);
            // Reaching this line means the constructor accepted the ids, so a row that names a
            // reason fails here.
            EXPECT_FALSE(c.reason) << "accepted";
            // Bound as the server wrote them: every device reads the same text.
            EXPECT_NE(epoch.binding().find("\"" + c.deviceId + "\",\"" + c.nonce + "\""),
                std::string::npos);
        } catch (const CallFailure &e) {
            EXPECT_EQ(e.deviceReason(), c.reason);
        }
    }
}

// The binding travels inside every sealed key and a key under a different binding is refused, so
// two devices of one call must write it alike to the byte. Field order, spacing and device order
// are all part of what is checked.
TEST(SfuMediaEpoch, WritesTheExactBindingFromAnyMemberOrder)
{
    // The expected texts begin with a literal plus this value, and two literals cannot be added,
    // so it has to be a std::string.
    const std::string g = kGroupId;
    // Differs from kRoster in revision as well as video, yet the text expected for it names no
    // revision: a new revision alone leaves the binding as it was.
    const GroupCallRoster video(kGroupId, kBoris, {kAnna, kBoris, kVera}, true, 1);
    const struct
    {
        const char *why;
        GroupCallRoster roster;
        std::int64_t epoch;
        std::vector<GroupMemberInfo> members;
        std::string binding;
    } cases[] = {
        {"audio, epoch 2, two devices", kRoster, 2,
            {joined(kBoris, kDevB, kNonceB), joined(kAnna, kDevA, kNonceA)},
            R"({"groupId":")" + g + R"(","hostId":")" + kBoris
                + R"(","video":false,"epoch":2,)"
                  R"("devices":[[")"
                + kAnna + R"(",")" + kDevA + R"(",")" + kNonceA + R"("],[")" + kBoris + R"(",")"
                + kDevB + R"(",")" + kNonceB + R"("]]})"},
        {"video, epoch 7, three devices", video, 7,
            {joined(kVera, kDevC, kNonceC), joined(kAnna, kDevA, kNonceA),
                joined(kBoris, kDevB, kNonceB)},
            R"({"groupId":")" + g + R"(","hostId":")" + kBoris
                + R"(","video":true,"epoch":7,)"
                  R"("devices":[[")"
                + kAnna + R"(",")" + kDevA + R"(",")" + kNonceA + R"("],[")" + kBoris + R"(",")"
                + kDevB + R"(",")" + kNonceB + R"("],[")" + kVera + R"(",")" + kDevC + R"(",")"
                + kNonceC + R"("]]})"},
        {"only this device", kRoster, 0, {joined(kAnna, kDevA, kNonceA)},
            R"({"groupId":")" + g + R"(","hostId":")" + kBoris
                + R"(","video":false,"epoch":0,)"
                  R"("devices":[[")"
                + kAnna + R"(",")" + kDevA + R"(",")" + kNonceA + R"("]]})"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(SfuMediaEpoch(c.roster, c.epoch, c.members).binding(), c.binding);
        // The three-device row goes in as Vera, Anna, Boris and then as Boris, Anna, Vera; both
        // must come out as Anna, Boris, Vera.
        auto reversed = c.members;
        std::reverse(reversed.begin(), reversed.end());
        EXPECT_EQ(SfuMediaEpoch(c.roster, c.epoch, reversed).binding(), c.binding);
    }
}

class SenderKeys : public ::testing::Test, protected GroupCryptoFixture
{
protected:
    // Has to be declared before epoch, which is built from it: members are initialized in the
    // order of their declaration.
    const std::vector<GroupMemberInfo> members {
        joined(kAnna, kDevA, kNonceA), joined(kBoris, kDevB, kNonceB)};
    const SfuMediaEpoch epoch {kRoster, 2, members};
    // 32 bytes is the whole key; the tests below show 31 refused both when sealing and when
    // opening.
    const core::SecretBytes key = core::SecretBytes::random(32);

    // Boris seals his key for Anna under `sealing`; Anna opens it under `opening`.
    std::string sealed(const SfuMediaEpoch &sealing)
    {
        // The sender's own pair goes with the recipient's public key. The account ids are passed
        // apart from the keys, recipient first and sender last.
        return sealing.seal(crypto, pair(kBoris), key.view(), kMessageId, kAnna, pub(kAnna), kBoris)
            .ciphertext;
    }
    core::SecretBytes openAsAnna(const SfuMediaEpoch &opening, const std::string &box,
        const std::string &sender = kBoris, const std::string &messageId = kMessageId)
    {
        // The public key follows the claimed sender, so a false claim comes with the key that
        // belongs to the claimed name and not with Boris's.
        return opening.open(crypto, box, pair(kAnna), messageId, kAnna, pub(sender), sender);
    }
};

// One good box is opened under conditions that each differ in one thing. A different epoch number,
// group, video flag or nonce changes the binding and reads as a mismatch. The message id is not in
// the binding, so a wrong one shows as a forged signature instead. A sender who has no device in
// the epoch, or who is the recipient, is refused with a message of its own.
TEST_F(SenderKeys, OpenOnlyForTheirEpochCallAndDevices)
{
    const auto box = sealed(epoch);
    const auto opened = openAsAnna(epoch, box);
    EXPECT_TRUE(opened == key);

    auto tampered = box;
    // The character is sure to change: an A becomes B, anything else becomes A. The length stays
    // the same, so the size bound plays no part.
    tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
    const GroupCallRoster otherCall(
        "6b1d4f20-8c3e-4d7f-a0b9-2c3d4e5f6071", kBoris, {kAnna, kBoris, kVera}, false);
    const GroupCallRoster withVideo(kGroupId, kBoris, {kAnna, kBoris, kVera}, true);
    // The accounts and device ids are unchanged and only Anna's nonce is new. That is enough to
    // shut out keys sealed for her earlier session.
    const auto newNonce = std::vector<GroupMemberInfo> {
        joined(kAnna, kDevA, kNonceC), joined(kBoris, kDevB, kNonceB)};
    const struct
    {
        const char *why;
        std::function<void()> open;
        // "not empty" is a marker and not a message: the loop then accepts any call failure, since
        // the row does not say which check must catch the changed character.
        std::string failure;
    } cases[] = {
        {"tampered", [&] { openAsAnna(epoch, tampered); }, "not empty"},
        {"another epoch", [&] { openAsAnna(SfuMediaEpoch(kRoster, 3, members), box); }, kMismatch},
        {"another room", [&] { openAsAnna(SfuMediaEpoch(otherCall, 2, members), box); }, kMismatch},
        {"the video flag changed", [&] { openAsAnna(SfuMediaEpoch(withVideo, 2, members), box); },
            kMismatch},
        {"another device session", [&] { openAsAnna(SfuMediaEpoch(kRoster, 2, newNonce), box); },
            kMismatch},
        {"another message id",
            [&] { openAsAnna(epoch, box, kBoris, "7e8f9a0b-1c2d-4e3f-8a4b-5c6d7e8f9a0b"); },
            kForged},
        {"claimed by a sender outside the epoch", [&] { openAsAnna(epoch, box, kVera); },
            "Неверный отправитель ключа звонка."},
        {"claimed as from this device", [&] { openAsAnna(epoch, box, kAnna); },
            "Неверный отправитель ключа звонка."},
        // What is wrong with the box itself reads as the call crypto says it.
        {"oversize", [&] { openAsAnna(epoch, std::string(10 * 1024, 'A')); }, kDamaged},
        {"not a box", [&] { openAsAnna(epoch, "%%%"); }, kDamaged},
        {"stale",
            [&] {
                // Six hours and one second on, the box is too old. This row stays last because the
                // rows share the fixture's time and the one box, which would be stale for any row
                // after it.
                passSeconds(21601);
                openAsAnna(epoch, box);
            },
            "Предложение звонка устарело."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        const auto failure = failureOf(c.open);
        if (c.failure == "not empty") {
            ASSERT_TRUE(failure);
            // rfind with position 0 looks only at the start of the text, so this says the failure
            // does not begin with that prefix: a damaged box must end in a CallFailure, not in
            // some other exception.
            EXPECT_NE(failure->rfind("not a call failure", 0), 0u) << *failure;
        } else {
            EXPECT_EQ(failure, c.failure);
        }
    }
}

// Any JSON text of the one payload object opens; nothing else does.
TEST_F(SenderKeys, OpenFromAnyTextOfThePayloadObjectAndNothingElse)
{
    const auto b64 = core::base64::encode(key.view());
    const auto binding = epoch.binding();
    // The binding is itself JSON text. Dumping it as a string quotes it and escapes its inner
    // quotes, so it goes into the payload as one string value; the last row puts it in unquoted,
    // as an object, and is refused.
    const auto quoted = nlohmann::json(binding).dump();
    // Several refused rows hold the right key, so a lax reader would open them. With a member
    // twice, the good key comes last, where a parser that keeps the last value finds it. Before
    // the NUL stands a complete good payload, which a reader stopping there would take. The
    // URL-alphabet key keeps its length and differs only in its first two characters.
    const struct
    {
        const char *why;
        std::string payload;
        bool opens;
    } cases[] = {
        {"as sealed",
            R"({"purpose":"vesk/sfu-sender-key/v1","binding":)" + quoted + R"(,"key":")" + b64
                + R"("})",
            true},
        {"members reordered",
            R"({"binding":)" + quoted + R"(,"purpose":"vesk/sfu-sender-key/v1","key":")" + b64
                + R"("})",
            true},
        {"spaced over lines, with escapes",
            "{\n  \"key\" : \"" + b64 + "\",\n  \"purpose\" : \"vesk\\/sfu-sender-key\\/v1\",\n"
                + "  \"binding\" : " + quoted + "\n}",
            true},
        {"a member twice",
            R"({"purpose":"vesk/sfu-sender-key/v1","binding":)" + quoted + R"(,"key":")"
                + core::base64::encode(std::vector<std::uint8_t>(32, 7)) + R"(","key":")" + b64
                + R"("})",
            false},
        {"a member missing", R"({"purpose":"vesk/sfu-sender-key/v1","binding":)" + quoted + "}",
            false},
        {"the key as a list of bytes",
            R"({"purpose":"vesk/sfu-sender-key/v1","binding":)" + quoted + R"(,"key":[1,2,3]})",
            false},
        {"nested past any payload",
            R"({"purpose":"vesk/sfu-sender-key/v1","binding":)" + quoted + R"(,"key":)"
                + std::string(40, '[') + std::string(40, ']') + "}",
            false},
        {"not an object", "[" + quoted + "]", false},
        {"a fourth member",
            R"({"purpose":"vesk/sfu-sender-key/v1","binding":)" + quoted + R"(,"key":")" + b64
                + R"(","epoch":2})",
            false},
        {"another purpose",
            R"({"purpose":"vesk/group-add/v1","binding":)" + quoted + R"(,"key":")" + b64 + R"("})",
            false},
        {"a short key",
            R"({"purpose":"vesk/sfu-sender-key/v1","binding":)" + quoted + R"(,"key":")"
                + core::base64::encode(std::vector<std::uint8_t>(31, 7)) + R"("})",
            false},
        {"a key in the URL alphabet",
            R"({"purpose":"vesk/sfu-sender-key/v1","binding":)" + quoted + R"(,"key":"-_)"
                + b64.substr(2) + R"("})",
            false},
        {"a NUL, then another key",
            R"({"purpose":"vesk/sfu-sender-key/v1","binding":)" + quoted + R"(,"key":")" + b64
                + R"("})" + std::string(1, '\0') + R"({"key":")"
                + core::base64::encode(std::vector<std::uint8_t>(32, 7)) + R"("})",
            false},
        {"the binding as an object",
            R"({"purpose":"vesk/sfu-sender-key/v1","binding":)" + binding + R"(,"key":")" + b64
                + R"("})",
            false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // offer() encrypts the payload as given, without seal() writing it. The box is properly
        // made for Anna by Boris, so only the payload inside can be the cause of a refusal.
        const auto box
            = crypto.offer(kMessageId, kAnna, kBoris, pair(kBoris), pub(kAnna), c.payload).text;
        // An empty result means nothing was thrown. Every refused payload gives the same mismatch
        // message, whichever part of it was wrong.
        EXPECT_EQ(failureOf([&] { openAsAnna(epoch, box); }),
            c.opens ? std::nullopt : std::optional<std::string>(kMismatch));
    }
}

// A message id is a valid id in either case; the box is bound to the id's value, so it opens
// under either spelling.
TEST_F(SenderKeys, TakeAValidMessageIdInEitherCase)
{
    const struct
    {
        const char *why;
        std::string messageId;
        bool valid;
    } cases[] = {
        {"upper case", "9D8C7B6A-5F4E-4D3C-8B2A-1F0E9D8C7B6A", true},
        {"nil", "00000000-0000-0000-0000-000000000000", true},
        {"all f", "ffffffff-ffff-ffff-ffff-ffffffffffff", true},
        {"version 9", "9d8c7b6a-5f4e-9d3c-8b2a-1f0e9d8c7b6a", false},
        {"variant c", "9d8c7b6a-5f4e-4d3c-cb2a-1f0e9d8c7b6a", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // Kept as a lambda so that a refusal is thrown inside failureOf for the invalid ids.
        const auto seal = [&] {
            return epoch
                .seal(crypto, pair(kBoris), key.view(), c.messageId, kAnna, pub(kAnna), kBoris)
                .ciphertext;
        };
        if (!c.valid) {
            // Sealing reports a bad message id with the same text as a bad recipient, while
            // opening has a separate text for it.
            EXPECT_EQ(failureOf([&] { seal(); }), "Неверный получатель ключа звонка.");
            // Sealed under the valid id, so the id given at opening is the only thing wrong.
            const auto box = sealed(epoch);
            EXPECT_EQ(failureOf([&] { openAsAnna(epoch, box, kBoris, c.messageId); }),
                "Неверный идентификатор звонка.");
            continue;
        }
        const auto box = seal();
        EXPECT_TRUE(openAsAnna(epoch, box, kBoris, c.messageId) == key);
        const auto lower = core::canonicalUuidText(c.messageId);
        // Only the upper-case row has a second spelling to try; the nil and all-f ids are already
        // in canonical form. The box sealed under upper case must then open under lower case.
        if (lower != c.messageId) {
            EXPECT_TRUE(openAsAnna(epoch, box, kBoris, *lower) == key);
        }
    }
}

TEST_F(SenderKeys, AreSealedOnlyAsAWholeKeyForAnotherDeviceOfTheEpoch)
{
    const auto other = core::SecretBytes::random(31);
    // Vera is on the roster but not among the epoch's members, so she can neither receive nor send
    // a key. Being a participant is not enough without a joined device.
    const struct
    {
        const char *why;
        std::function<void()> seal;
    } cases[] = {
        {"a short key",
            [&] {
                epoch.seal(
                    crypto, pair(kBoris), other.view(), kMessageId, kAnna, pub(kAnna), kBoris);
            }},
        {"for itself",
            [&] {
                epoch.seal(
                    crypto, pair(kBoris), key.view(), kMessageId, kBoris, pub(kBoris), kBoris);
            }},
        {"for a participant without a device",
            [&] {
                epoch.seal(crypto, pair(kBoris), key.view(), kMessageId, kVera, pub(kVera), kBoris);
            }},
        {"from a participant without a device",
            [&] {
                epoch.seal(crypto, pair(kVera), key.view(), kMessageId, kAnna, pub(kAnna), kVera);
            }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // One message covers all four refusals, including those where the key or the sender is at
        // fault.
        EXPECT_EQ(failureOf(c.seal), "Неверный получатель ключа звонка.");
    }
}

// The largest call the roster allows: every one of its devices is named in the binding by three
// ids. Its keys open; a box past the bound is not opened, whatever it holds.
TEST_F(SenderKeys, OpenForTheLargestCallButNotPastTheBound)
{
    std::vector<std::string> accounts;
    std::vector<GroupMemberInfo> devices;
    for (std::size_t i = 0; i < GroupCallRoster::kMaxParticipants; ++i) {
        accounts.push_back(core::Uuid::generate().toString());
        devices.push_back(joined(
            accounts.back(), core::Uuid::generate().toString(), core::Uuid::generate().toString()));
    }
    // The highest revision and, below, the highest epoch number: the epoch is written into the
    // binding in digits, so 19 of them make that field as long as it gets.
    const GroupCallRoster largest(
        kGroupId, accounts[0], accounts, false, GroupCallRoster::kMaxRevision);
    const SfuMediaEpoch full(largest, std::numeric_limits<std::int64_t>::max(), devices);
    // Needs a roster limit of at least three. The ids are random, so the fixture's key pairs stand
    // in for these accounts: Boris's for the sender and Anna's for the recipient, alike in sealing
    // and opening.
    const auto &sender = accounts[1];
    const auto &recipient = accounts[2];
    const auto open = [&](const std::string &box) {
        return full.open(crypto, box, pair(kAnna), kMessageId, recipient, pub(kBoris), sender);
    };
    const auto box
        = full.seal(crypto, pair(kBoris), key.view(), kMessageId, recipient, pub(kAnna), sender)
              .ciphertext;
    EXPECT_LE(box.size(), SfuMediaEpoch::kMaxKeyBox);
    EXPECT_TRUE(open(box) == key);

    // The same payload with trailing spaces: the longest box within the bound opens, the next
    // longer one is refused as unreadable.
    const auto payload = R"({"purpose":"vesk/sfu-sender-key/v1","binding":)"
        + nlohmann::json(full.binding()).dump() + R"(,"key":")" + core::base64::encode(key.view())
        + R"("})";
    // Spaces after a JSON object do not change what it says, so the padding alters the size of the
    // box and nothing else.
    const auto padded = [&](std::size_t spaces) {
        return crypto
            .offer(kMessageId, recipient, sender, pair(kBoris), pub(kAnna),
                payload + std::string(spaces, ' '))
            .text;
    };
    // The search keeps one rule: a box with `within` spaces fits the bound and one with `past`
    // spaces does not. The two assertions check that it holds at the start.
    std::size_t within = 0;
    std::size_t past = SfuMediaEpoch::kMaxKeyBox;
    ASSERT_LE(padded(within).size(), SfuMediaEpoch::kMaxKeyBox);
    ASSERT_GT(padded(past).size(), SfuMediaEpoch::kMaxKeyBox);
    // Halves the gap until the two counts are neighbours; the conditional picks which end moves to
    // the middle. If 3 spaces were the most that fit, a gap of 0 to 8 would become 0 to 4, 2 to 4,
    // then 3 to 4, and stop. It relies on more spaces never giving a shorter box.
    while (past - within > 1) {
        const auto middle = (within + past) / 2;
        (padded(middle).size() > SfuMediaEpoch::kMaxKeyBox ? past : within) = middle;
    }
    EXPECT_TRUE(open(padded(within)) == key);
    // One space more than the box that just opened, with the same good key inside: size alone
    // decides, and the message is the one for an oversize box.
    EXPECT_EQ(failureOf([&] { open(padded(past)); }), kDamaged);
}

} // namespace
} // namespace calls::test
