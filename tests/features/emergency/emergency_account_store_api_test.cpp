// EmergencyAccountStoreApi against the stand-in server: the optimistic write road, the copy
// bounds of every copy received or sent, and the refusals with their flags.
#include "emergency_client_fixture.h"
#include "features/emergency/data/emergency_account_store_api.h"
#include "features/emergency/domain/emergency_failure.h"

#include <QJsonDocument>

namespace emergency::test {
namespace {

using testing_support::settle;

const char *const kMalformed = "Повреждён ответ общего аварийного store.";
const QString kPath = QStringLiteral("/api/v2/emergency/store");

// Moves a value between the two JSON libraries as text. The value has to be an object, because Qt
// returns an empty object for any other kind.
QJsonObject qt(const nlohmann::json &json)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(json.dump())).object();
}

// The ciphertext is random on each call, so two copies with equal numbers still differ. The race
// and echo tests depend on that.
EmergencyAccountStoreCopy copyOf(std::int64_t generation, std::int64_t version, int bytes = 300)
{
    return {generation, version, randomBase64(bytes)};
}

// The shape of a store in the server's answers. The body of a write is different: it also carries
// the expected version.
nlohmann::json storeJson(const EmergencyAccountStoreCopy &c)
{
    return {
        {"keyGeneration", c.keyGeneration}, {"version", c.version}, {"ciphertext", c.ciphertext}};
}

// The defaulted comparison checks all four flags at once, so a test also fails when a flag is
// raised that it did not expect.
struct Flags
{
    bool network = false;
    bool authority = false;
    bool conflict = false;
    bool keyChanged = false;
    bool operator==(const Flags &) const = default;
};

// The values are filled in by position, so their order must follow the fields of the struct.
Flags flagsOf(const EmergencyAccountStoreFailure &f)
{
    return {f.network(), f.authorityRequired(), f.versionConflict(), f.keyChanged()};
}

class EmergencyAccountStoreApiTest : public EmergencyClientTest
{
protected:
    // The generation is the one the client believes in, and copies of any other are refused. The
    // client, account and session are shared between calls.
    EmergencyAccountStoreApi store(std::int64_t generation = 1)
    {
        return EmergencyAccountStoreApi(client(), account.secret, session, generation);
    }

    // Fails the test on a timeout, and otherwise hands out the failure if the task ended with one
    // of this type. Callers assert that it is there before reading it.
    template <class T>
    static std::optional<EmergencyAccountStoreFailure> failureOf(QCoro::Task<T> task)
    {
        const auto outcome = settle(std::move(task));
        EXPECT_FALSE(outcome.timedOut);
        return outcome.template failure<EmergencyAccountStoreFailure>();
    }
};

} // namespace

TEST_F(EmergencyAccountStoreApiTest, WritesVersionAfterVersionAndLosesARaceWithAConflict)
{
    auto api = store();
    auto none = settle(api.get());
    ASSERT_TRUE(none.succeeded());
    // Having no store yet is a successful read with an empty result, not a failure.
    EXPECT_FALSE(*none.value);

    const auto first = copyOf(1, 1);
    auto stored = settle(api.put(first, 0));
    ASSERT_TRUE(stored.succeeded());
    EXPECT_EQ(*stored.value, first);
    // The logged body is compared whole, so an extra or missing field fails as well. A first write
    // expects version 0 and brings version 1.
    EXPECT_EQ(server().log("PUT", kPath).last().toObject().value("body").toObject(),
        qt({{"keyGeneration", 1}, {"expectedVersion", 0}, {"version", 1},
            {"ciphertext", first.ciphertext}}));
    auto read = settle(api.get());
    ASSERT_TRUE(read.succeeded());
    EXPECT_EQ(**read.value, first);

    // Another device wrote version 2 meanwhile: the stale write is a conflict to retry.
    ASSERT_TRUE(settle(api.put(copyOf(1, 2), 1)).succeeded());
    // Both writes claim to follow version 1. The server already holds version 2, so this one loses
    // with the conflict flag alone, which tells it apart from a refusal for good.
    const auto lost = failureOf(api.put(copyOf(1, 2), 1));
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->message(), "Общий аварийный store недоступен.");
    EXPECT_EQ(flagsOf(*lost), (Flags {false, false, true, false}));

    // A client of another history-key generation refuses the copy it reads.
    const auto changed = failureOf(store(2).get());
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->message(), "Поколение истории изменилось.");
    EXPECT_EQ(flagsOf(*changed), (Flags {false, false, false, true}));
    // After successes and failures alike, no response interceptor may stay registered on the
    // shared client.
    EXPECT_EQ(client()->responseInterceptorCount(), 0u);
}

// Raw answers to a read, as a hostile server may send them.
TEST_F(EmergencyAccountStoreApiTest, RefusesCopiesOutsideTheirBoundsAndUnknownRefusals)
{
    const auto good = storeJson(copyOf(1, 4));
    // Changes one field in a fresh copy of the good store, so the changes of different cases do
    // not add up.
    const auto with = [&](const char *field, nlohmann::json value) {
        auto s = good;
        s[field] = std::move(value);
        return nlohmann::json {{"ok", true}, {"store", s}};
    };
    // The lone "unavailable" flag means that there is no store and yields an empty read. Any other
    // flag beside it turns the answer into a refusal, and a store beside it makes the answer
    // malformed. The same holds for a success that carries a raised flag or one that is not a
    // boolean.
    struct Case
    {
        const char *name;
        int status;
        nlohmann::json body;
        const char *message; // none: the read yields no store
        Flags flags;
    };
    // The numbers sit just past their bounds: 2147483648 is 2^31 and 9223372036854775808 is 2^63.
    // 301 bytes encode to 404 characters ending in two padding signs, and cutting at 402 removes
    // exactly those. The 400 underscores have a valid length, so the alphabet is what is wrong.
    // The error statuses 409 and 403 set their flag without any flag in the body.
    const std::vector<Case> cases {
        {"unavailable alone", 200,
            {{"ok", false}, {"store", nullptr}, {"errors", {{"storeUnavailable", true}}}}, nullptr,
            {}},
        {"unavailable and a second flag", 200,
            {{"ok", false}, {"errors", {{"storeUnavailable", true}, {"keyChanged", true}}}},
            "Общий аварийный store недоступен.", {false, false, false, true}},
        {"unavailable with a store", 200,
            {{"ok", false}, {"store", good}, {"errors", {{"storeUnavailable", true}}}}, kMalformed,
            {}},
        {"authority refused", 200, {{"ok", false}, {"errors", {{"authorityRequired", true}}}},
            "Общий аварийный store недоступен.", {false, true, false, false}},
        {"ok with a flag", 200,
            {{"ok", true}, {"store", good}, {"errors", {{"versionConflict", true}}}}, kMalformed,
            {}},
        {"a null flag", 200,
            {{"ok", true}, {"store", good}, {"errors", {{"invalidStore", nullptr}}}}, kMalformed,
            {}},
        {"a number flag", 200, {{"ok", true}, {"store", good}, {"errors", {{"invalidStore", 1}}}},
            kMalformed, {}},
        {"generation past 31 bits", 200, with("keyGeneration", 2147483648LL), kMalformed, {}},
        {"generation as text", 200, with("keyGeneration", "1"), kMalformed, {}},
        {"version 0", 200, with("version", 0), kMalformed, {}},
        {"version past 63 bits", 200, with("version", 9223372036854775808ULL), kMalformed, {}},
        {"unpadded ciphertext", 200, with("ciphertext", randomBase64(301).substr(0, 402)),
            kMalformed, {}},
        {"blob of 39 bytes", 200, with("ciphertext", randomBase64(39)), kMalformed, {}},
        {"URL alphabet", 200, with("ciphertext", std::string(400, '_')), kMalformed, {}},
        {"no store", 200, {{"ok", true}}, kMalformed, {}},
        {"conflict status", 409, {{"code", "x"}}, "Не удалось обработать общий аварийный store.",
            {false, false, true, false}},
        {"forbidden", 403, {{"code", "x"}}, "Не удалось обработать общий аварийный store.",
            {false, true, false, false}},
    };
    auto api = store();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Replaces the answer to the next read only, so every case starts from the server's normal
        // behaviour.
        server().answerNext("GET", kPath, c.status, qt(c.body));
        const auto outcome = settle(api.get());
        if (!c.message) {
            ASSERT_TRUE(outcome.succeeded());
            EXPECT_FALSE(*outcome.value);
            continue;
        }
        const auto failure = outcome.failure<EmergencyAccountStoreFailure>();
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->message(), c.message);
        EXPECT_EQ(flagsOf(*failure), c.flags);
    }

    // Qt sends a dropped request again on a fresh connection.
    server().dropNext("GET", kPath, 4);
    // Several drops are queued so that the resent requests are lost too. The failure then carries
    // the network flag and no other.
    const auto lost = failureOf(api.get());
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->message(), "Нет связи с сервером.");
    EXPECT_EQ(flagsOf(*lost), (Flags {true, false, false, false}));
}

TEST_F(EmergencyAccountStoreApiTest, PutRefusesBadCopiesBeforeSendingAndAnEchoThatDiffers)
{
    auto api = store();
    // Taken before the bad writes. An unchanged log afterwards proves that they were refused
    // locally and not by the server.
    const auto before = server().log().size();
    struct Case
    {
        const char *name;
        EmergencyAccountStoreCopy copy;
        std::int64_t expected;
        const char *message;
    };
    // The new version must be the expected one plus 1, so 3 after 1 and 1 after 1 both fail. The
    // pair 0 after -1 keeps that step and is refused for its range. At the largest 64-bit value
    // there is no next version, and adding 1 would overflow. A foreign generation has its own
    // message, since it means a changed key and not a damaged copy.
    const std::vector<Case> cases {
        {"skips a version", copyOf(1, 3), 1, kMalformed},
        {"same version", copyOf(1, 1), 1, kMalformed},
        {"negative expected", copyOf(1, 0), -1, kMalformed},
        {"expected at the limit", copyOf(1, 1), std::numeric_limits<std::int64_t>::max(),
            kMalformed},
        {"blob of 39 bytes", copyOf(1, 1, 39), 0, kMalformed},
        {"other generation", copyOf(2, 1), 0, "Поколение истории изменилось."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto failure = failureOf(api.put(c.copy, c.expected));
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->message(), c.message);
    }
    EXPECT_EQ(server().log().size(), before);

    const auto sent = copyOf(1, 1);
    // The first echo has the right numbers but another random ciphertext, the second the right
    // ciphertext but another version. A write counts as stored only when the server returns
    // exactly what was sent.
    for (const auto &echo : {copyOf(1, 1), EmergencyAccountStoreCopy {1, 2, sent.ciphertext}}) {
        server().answerNext("PUT", kPath, 200, qt({{"ok", true}, {"store", storeJson(echo)}}));
        const auto failure = failureOf(api.put(sent, 0));
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->message(), kMalformed);
    }
    // The answer of "none" is a read's only; to a write it is a refusal.
    server().answerNext("PUT", kPath, 200,
        qt({{"ok", false}, {"store", nullptr}, {"errors", {{"storeUnavailable", true}}}}));
    const auto refused = failureOf(api.put(sent, 0));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->message(), "Общий аварийный store недоступен.");
    // The same body gives an empty result on a read. Here it must be a failure, or the caller
    // would take an unsaved copy for a saved one, and it raises none of the four flags.
    EXPECT_EQ(flagsOf(*refused), Flags {});
}

// The copy bounds at their edges: the largest blob the store takes, and one byte more, are told
// apart before anything is sent.
TEST_F(EmergencyAccountStoreApiTest, CopyBoundsHoldAtTheirEdges)
{
    // Every byte is the same, because only the size matters to these cases.
    const auto blob = [](std::size_t bytes) {
        return core::base64::encode(std::vector<std::uint8_t>(bytes, 0x5a));
    };
    const auto largest = blob(EmergencyAccountStoreApi::kMaxBlobBytes);
    // Ties the two limits together: the longest ciphertext allowed is exactly the encoded form of
    // the largest blob, so changing one constant alone fails here.
    ASSERT_EQ(largest.size(), EmergencyAccountStoreApi::kMaxCiphertextChars);
    struct Case
    {
        const char *name;
        EmergencyAccountStoreCopy copy;
        bool valid;
    };
    // Pairs a value on the bound with one just outside it: 40 and 39 bytes, version 1 and 0.
    // 2147483647 is 2^31 - 1, the largest generation. The line break makes 57 characters out of
    // the valid 56, and must not be skipped as white space.
    const std::vector<Case> cases {
        {"largest blob", {1, 1, largest}, true},
        {"one byte more", {1, 1, blob(EmergencyAccountStoreApi::kMaxBlobBytes + 1)}, false},
        {"smallest blob", {1, 1, blob(40)}, true},
        {"one byte less", {1, 1, blob(39)}, false},
        {"largest generation", {2147483647, 1, blob(40)}, true},
        {"generation 0", {0, 1, blob(40)}, false},
        {"version 0", {1, 0, blob(40)}, false},
        {"empty ciphertext", {1, 1, ""}, false},
        {"line break", {1, 1, blob(40) + "\n"}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(EmergencyAccountStoreApi::validCopy(c.copy), c.valid);
    }
    const auto before = server().log().size();
    // Checks that a write really applies the same bounds: the oversized copy fails and the
    // server's log does not grow.
    EXPECT_TRUE(
        failureOf(store().put({1, 1, blob(EmergencyAccountStoreApi::kMaxBlobBytes + 1)}, 0)));
    EXPECT_EQ(server().log().size(), before);
}

} // namespace emergency::test
