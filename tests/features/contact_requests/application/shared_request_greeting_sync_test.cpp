// The request keys shared between devices of one account through a server record with revisions,
// here an in-memory server whose sealing is plain Base64 so that tests can read what was written.
#include "application/memory_key_sharing.h"
#include "core/encoding/base64.h"
#include "data/memory_request_vault.h"
#include "features/contact_requests/application/request_key_sharing.h"
#include "features/contact_requests/application/shared_request_greeting_sync.h"
#include "features/contact_requests/data/contact_requests_gateway.h"
#include "features/contact_requests/data/request_greeting_store.h"
#include "features/contact_requests/domain/request_greeting_failure.h"
#include "features/contacts/domain/contact.h"
#include "settle.h"

#include <QTimer>
#include <gtest/gtest.h>
#include <qcoro/qcorotimer.h>

using namespace contact_requests;
using contact_requests::test::MemoryRequestVault;
using contact_requests::test::MemorySharing;
using contact_requests::test::PlainSeal;
using Json = nlohmann::ordered_json;

namespace {

// The one account that both devices belong to. Records are sealed and opened under this id, and a
// server state that carries another id is refused.
const std::string kOwn = "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d";

// Turns an outcome into text, so that one comparison checks both whether a call failed and how: ""
// is success, and a lost key adds " [lostKey]" to the message. RequestGreetingFailure is asked
// first because its lostKey() is needed for that suffix.
template <typename T> std::string failureOf(const testing_support::Outcome<T> &outcome)
{
    if (outcome.succeeded())
        return {};
    if (const auto failure = outcome.template failure<RequestGreetingFailure>())
        return failure->message() + (failure->lostKey() ? " [lostKey]" : "");
    if (const auto failure = outcome.template failure<core::Failure>())
        return failure->message();
    // A std::logic_error from one of the gateway's unused methods that reaches the outcome ends
    // here, so an unexpected call shows up as a mismatch in the test.
    return "other failure";
}

// Only what the key sharing asks of the request server.
class KeyServer final : public ContactRequestsGateway
{
public:
    // The methods that throw "unused" hold no co_await or co_return, so they are plain functions:
    // the exception leaves the call itself, not the awaiting of its task.
    QCoro::Task<RequestPage<ContactRequest>> requests(std::optional<std::string>, bool) override
    {
        throw std::logic_error("unused");
    }
    QCoro::Task<RequestPage<RequestPeer>> blocked(std::optional<std::string>) override
    {
        throw std::logic_error("unused");
    }
    QCoro::Task<ContactRequest> decide(std::string, RequestAction) override
    {
        throw std::logic_error("unused");
    }
    QCoro::Task<void> block(std::string, bool) override { throw std::logic_error("unused"); }
    QCoro::Task<ContactRequest> send(RequestSendAttempt) override
    {
        throw std::logic_error("unused");
    }
    QCoro::Task<std::optional<ContactRequest>> get(std::string) override
    {
        throw std::logic_error("unused");
    }
    QCoro::Task<bool> exists(std::string) override { throw std::logic_error("unused"); }
    QCoro::Task<std::optional<RequestPublicKey>> key(std::string) override
    {
        std::optional<RequestPublicKey> copy = published;
        co_return copy;
    }
    // Replaces whatever key was there without looking at expectedCurrentKeyId; the tests check
    // that field on the publication itself.
    QCoro::Task<void> publishKey(RequestKeyPublication publication) override
    {
        published = publication.key;
        co_return;
    }
    QCoro::Task<void> revokeKey(std::string keyId) override
    {
        // Thrown before anything changes, so a failed revocation leaves the key published and the
        // list as it was.
        if (revokeFails)
            throw contacts::ContactFailure("Сервер недоступен.");
        revokedOnServer.push_back(keyId);
        published.reset();
        co_return;
    }

    std::optional<RequestPublicKey> published;
    // Keeps order and repeats, so a key revoked twice would appear twice.
    std::vector<std::string> revokedOnServer;
    bool revokeFails = false;
};

// One device of the account: its vault and store are its own, while the sharing and the server are
// handed in. What one device learns of another therefore has to pass through those two.
struct Device
{
    // Members are initialised in the order of their declaration: vault, store, sync, server.
    // Inside the list `server` means the parameter, so sync has to take its copy before the last
    // member moves from it; with server declared ahead of sync, sync would get a null pointer.
    Device(std::shared_ptr<MemorySharing> sharing, std::shared_ptr<KeyServer> server)
        : store(std::make_shared<RequestGreetingStore>(
            vault, kOwn, SodiumRequestGreetingCrypto::create()))
        , sync(std::make_shared<SharedRequestGreetingSync>(store, kOwn, sharing, server))
        , server(std::move(server))
    { }

    Json local() const { return *settle(store->sharedKeys()).value; }
    // The three phases of a publication as the service runs them.
    RequestKeyPublication publish(bool rotate = false)
    {
        // Leaves the new key pending in the shared record; published() below makes it the current
        // one, after the server has been given it.
        auto prepared = settle(sync->prepare(rotate));
        EXPECT_EQ(failureOf(prepared), "");
        // EXPECT_EQ records a failure but goes on, so without this return the missing value would
        // be dereferenced below.
        if (!prepared.succeeded())
            return {};
        settle(server->publishKey(*prepared.value));
        EXPECT_EQ(failureOf(settle(sync->published(prepared.value->key.keyId))), "");
        return *prepared.value;
    }

    std::shared_ptr<MemoryRequestVault> vault = std::make_shared<MemoryRequestVault>();
    std::shared_ptr<RequestGreetingStore> store;
    std::shared_ptr<SharedRequestGreetingSync> sync;
    std::shared_ptr<KeyServer> server;
};

// Googletest builds a new fixture for each test, so both devices start with empty vaults, no
// shared record and no published key. The sharing and the server are declared first because the
// devices copy their pointers.
class SharedRequestGreetingSyncTest : public ::testing::Test
{
protected:
    std::shared_ptr<MemorySharing> sharing = std::make_shared<MemorySharing>();
    std::shared_ptr<KeyServer> keyServer = std::make_shared<KeyServer>();
    Device first {sharing, keyServer};
    Device second {sharing, keyServer};
};

// ordered_json compares its entries in order, so {"a":1,"b":2} differs from {"b":2,"a":1}. Parsing
// the text into plain nlohmann::json sorts the names, and two devices that wrote the same entries
// in another order compare equal.
nlohmann::json sorted(const Json &record)
{
    return nlohmann::json::parse(record.dump());
}

// Reads a key id from the record; a missing entry and one that is not text, such as null, both
// count as an empty slot.
std::optional<std::string> slot(const Json &record, const char *name)
{
    const auto found = record.find(name);
    if (found == record.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

} // namespace

TEST_F(SharedRequestGreetingSyncTest, TheFirstKeyReachesTheServerPendingBeforeItIsPublished)
{
    // Nothing to share yet: nothing is written.
    EXPECT_EQ(failureOf(settle(first.sync->synchronize())), "");
    // The sharing counts a write before it checks the revision, so 0 means that none was even
    // tried.
    EXPECT_EQ(sharing->puts, 0);
    EXPECT_FALSE(sharing->held);

    const auto prepared = settle(first.sync->prepare(false));
    ASSERT_EQ(failureOf(prepared), "");
    ASSERT_TRUE(sharing->held);
    // With no state held the server expects revision 0, and an accepted write stores the expected
    // revision plus one: 0 becomes 1 here, and published() below makes it 2.
    EXPECT_EQ(sharing->held->revision, 1);
    Json onServer = sharing->content();
    EXPECT_EQ(onServer.at("generation"), 1);
    // The number inside the sealed record has to match the server's own; a state where they differ
    // is refused.
    EXPECT_EQ(onServer.at("revision"), 1);
    EXPECT_EQ(onServer.at("purpose"), "contact-request-keys");
    EXPECT_EQ(slot(onServer, "pendingKeyId"), prepared.value->key.keyId);
    EXPECT_TRUE(onServer.at("keys").contains(prepared.value->key.keyId));
    EXPECT_FALSE(keyServer->published) << "the server is told only after the record holds the key";

    settle(keyServer->publishKey(*prepared.value));
    ASSERT_EQ(failureOf(settle(first.sync->published(prepared.value->key.keyId))), "");
    onServer = sharing->content();
    EXPECT_EQ(onServer.at("revision"), 2);
    EXPECT_EQ(slot(onServer, "currentKeyId"), prepared.value->key.keyId);
    EXPECT_FALSE(onServer.contains("pendingKeyId"));
    EXPECT_FALSE(onServer.contains("attempts"));

    // The other device takes the key over, seed and all, and writes nothing.
    ASSERT_EQ(failureOf(settle(second.sync->synchronize())), "");
    // Compared without sorting: the copy taken over also keeps the order of the entries.
    EXPECT_EQ(second.local(), first.local());
    // Both writes are the first device's, one from prepare and one from published.
    EXPECT_EQ(sharing->puts, 2);

    // Republishing without rotation changes nothing anywhere.
    const auto again = settle(second.sync->prepare(false));
    ASSERT_EQ(failureOf(again), "");
    EXPECT_EQ(again.value->key, prepared.value->key);
    // The server already has this key, so the publication names the same key as the new one and as
    // the one it expects to find.
    EXPECT_EQ(again.value->expectedCurrentKeyId, prepared.value->key.keyId);
    EXPECT_EQ(sharing->puts, 2);
}

TEST_F(SharedRequestGreetingSyncTest, TheLoserOfARotationRaceTakesTheWinnersKey)
{
    const auto published = first.publish();
    ASSERT_EQ(failureOf(settle(second.sync->synchronize())), "");

    // The first device's write goes to a server that the second device has just changed.
    std::optional<RequestKeyPublication> winner;
    // Runs inside the first device's put, before the revision is compared. Publishing left
    // revision 2, which the first device expects; the second device's write makes it 3, so the
    // first one meets a conflict and has to read again. The put moves the hook out before calling
    // it, so the second device's own put does not run it again.
    sharing->beforePut = [&] {
        auto prepared = settle(second.sync->prepare(true));
        EXPECT_EQ(failureOf(prepared), "");
        winner = *prepared.value;
    };
    const auto loser = settle(first.sync->prepare(true));
    ASSERT_EQ(failureOf(loser), "");
    ASSERT_TRUE(winner);
    EXPECT_EQ(loser.value->key, winner->key);
    // The winner's key is still only pending, so the key to be replaced is the one from the first
    // publication.
    EXPECT_EQ(loser.value->expectedCurrentKeyId, published.key.keyId);
    EXPECT_EQ(slot(sharing->content(), "pendingKeyId"), winner->key.keyId);
    ASSERT_EQ(failureOf(settle(second.sync->synchronize())), "");
    EXPECT_EQ(sorted(first.local()), sorted(second.local()));
}

TEST_F(SharedRequestGreetingSyncTest, GivesUpAfterFiveConflictingTries)
{
    first.publish();
    sharing->alwaysConflict = true;
    // Publishing has already written, so the tries are counted from here. Refused writes count
    // too, which makes the difference the number of tries.
    const int before = sharing->puts;
    EXPECT_EQ(failureOf(settle(first.sync->prepare(true))),
        "Ключи изменились на другом устройстве. Повторите действие.");
    EXPECT_EQ(sharing->puts - before, 5);
}

TEST_F(SharedRequestGreetingSyncTest, RefusesServerStatesThatDoNotBelong)
{
    first.publish();
    const SharedKeyState good = *sharing->held;
    const Json content = sharing->content();
    // Seals a changed copy of the good record and leaves `content` as it was for the next case.
    // The fresh PlainSeal has no sealedSize, so the result is plain Base64 that the sharing's own
    // seal can open.
    const auto sealedWith = [&](const std::function<void(Json &)> &change) {
        Json changed = content;
        change(changed);
        return PlainSeal().seal(kOwn, changed);
    };
    struct Case
    {
        const char *name;
        std::function<void(SharedKeyState &)> change;
        std::string failure;
    };
    const std::string wrongRecord = "Неверная общая запись ключей приветствий.";
    const std::string wrongRevision = "Неверная ревизия ключей приветствий.";
    // The good state has revision 2 and generation 1, outside and inside. The first four cases
    // alter what surrounds the sealed record; the rest alter the record itself and leave the outer
    // numbers right. The text "2" shows that the type counts as well as the digits.
    const std::vector<Case> cases {
        {"another account's state",
            [](SharedKeyState &s) { s.peerId = "5e6f7a8b-9c0d-4e1f-a2b3-c4d5e6f7a8b9"; },
            wrongRecord},
        {"another generation", [](SharedKeyState &s) { s.generation = 2; }, wrongRecord},
        {"revision 0", [](SharedKeyState &s) { s.revision = 0; }, wrongRecord},
        {"sequence 0", [](SharedKeyState &s) { s.sequence = 0; }, wrongRecord},
        {"inner revision behind the server's",
            [&](SharedKeyState &s) { s.sealed = sealedWith([](Json &j) { j["revision"] = 1; }); },
            wrongRevision},
        {"inner generation of another key",
            [&](SharedKeyState &s) { s.sealed = sealedWith([](Json &j) { j["generation"] = 2; }); },
            wrongRevision},
        {"inner revision as text",
            [&](SharedKeyState &s) { s.sealed = sealedWith([](Json &j) { j["revision"] = "2"; }); },
            wrongRevision},
        {"no inner revision",
            [&](SharedKeyState &s) { s.sealed = sealedWith([](Json &j) { j.erase("revision"); }); },
            wrongRevision},
        {"another account's record inside",
            [&](SharedKeyState &s) {
                // Both numbers still agree here, so the refusal comes from the record's content
                // and has its own message.
                s.sealed = sealedWith([](Json &j) { j["accountId"] = "someone"; });
            },
            "Общие ключи приветствий повреждены."},
    };
    const Json before = second.local();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from the good state each time, so that a refusal has one cause.
        SharedKeyState bad = good;
        c.change(bad);
        sharing->held = bad;
        EXPECT_EQ(failureOf(settle(second.sync->synchronize())), c.failure);
        EXPECT_EQ(second.local(), before) << "nothing of a refused state is kept";
    }
}

TEST_F(SharedRequestGreetingSyncTest, TheSealedRecordIsBoundedAndTheAnswerChecked)
{
    // One byte over the limit. The seal then yields that many bytes in place of the record, so the
    // size can be set exactly without building a huge record. The refusal has to come before any
    // write.
    sharing->seal->sealedSize = SharedRequestGreetingSync::kMaxSealedBytes + 1;
    EXPECT_EQ(
        failureOf(settle(first.sync->prepare(false))), "Хранилище ключей приветствий заполнено.");
    EXPECT_EQ(sharing->puts, 0);

    sharing->seal->sealedSize = SharedRequestGreetingSync::kMaxSealedBytes;
    const auto prepared = settle(first.sync->prepare(false));
    ASSERT_EQ(failureOf(prepared), "");
    EXPECT_GT(sharing->puts, 0);
    // The limit counts the bytes before Base64, and the stored text is longer: each started group
    // of three bytes becomes four characters, so 4 bytes give 4 * ((4 + 2) / 3) = 8.
    EXPECT_EQ(
        sharing->held->sealed.size(), 4 * ((SharedRequestGreetingSync::kMaxSealedBytes + 2) / 3));
}

TEST(SharedRequestGreetingSync, AWriteAnswerUnlikeWhatWasWrittenIsNoConfirmation)
{
    // The server stores each write correctly and alters the answer alone. Here published() writes
    // revision 2: the first answer claims 3 around a record that says 2, while the second has the
    // right numbers and can be told apart only by its content.
    const struct
    {
        const char *name;
        std::function<void(MemorySharing &, SharedKeyState &)> alter;
        std::string failure;
    } answers[] = {
        {"numbered ahead", [](MemorySharing &, SharedKeyState &s) { s.revision += 1; },
            "Неверная ревизия ключей приветствий."},
        {"another content",
            [](MemorySharing &sharing, SharedKeyState &s) {
                Json content = sharing.seal->open(kOwn, s.sealed);
                content.erase("currentKeyId");
                s.sealed = sharing.seal->seal(kOwn, content);
            },
            "Не удалось подтвердить запись ключей."},
    };
    for (const auto &a : answers) {
        SCOPED_TRACE(a.name);
        auto sharing = std::make_shared<MemorySharing>();
        Device device(sharing, std::make_shared<KeyServer>());
        const auto prepared = settle(device.sync->prepare(false));
        ASSERT_EQ(failureOf(prepared), "");
        // Set after prepare, so that the write of published() is the one affected. The closure is
        // stored in the sharing itself, so it holds a raw pointer; a shared_ptr would keep the
        // sharing alive through itself.
        sharing->alterAnswer = [&, raw = sharing.get()](SharedKeyState &s) { a.alter(*raw, s); };
        EXPECT_EQ(failureOf(settle(device.sync->published(prepared.value->key.keyId))), a.failure);
        // Read straight from the vault, because the check is about what was saved. Revision 1 is
        // that of the confirmed write in prepare.
        const auto record = Json::parse(device.vault->entries.at(device.store->recordKey()));
        EXPECT_EQ(record.at("sharedRevision"), 1) << "an unconfirmed write is not imported";
    }
}

TEST_F(SharedRequestGreetingSyncTest, AnInterruptedRevocationIsFinishedByTheOtherDevice)
{
    const auto published = first.publish();
    keyServer->revokeFails = true;
    EXPECT_EQ(failureOf(settle(first.sync->revokeCurrent())), "Сервер недоступен.");
    EXPECT_EQ(slot(sharing->content(), "revokingKeyId"), published.key.keyId)
        << "the revocation reaches the shared record before the server";

    keyServer->revokeFails = false;
    // The second device has not synchronized before: this one call takes over the record, finds
    // the revocation open, repeats it on the server and writes the key down as revoked.
    ASSERT_EQ(failureOf(settle(second.sync->synchronize())), "");
    EXPECT_EQ(keyServer->revokedOnServer, std::vector<std::string> {published.key.keyId});
    const Json shared = sharing->content();
    EXPECT_EQ(shared.at("revoked"), Json::array({published.key.keyId}));
    for (const char *name : {"currentKeyId", "pendingKeyId", "revokingKeyId"})
        EXPECT_FALSE(slot(shared, name)) << name;

    ASSERT_EQ(failureOf(settle(first.sync->synchronize())), "");
    EXPECT_EQ(sorted(first.local()), sorted(second.local()));
    // The first device learns of the finished revocation from the record and does not ask the
    // server again.
    EXPECT_EQ(keyServer->revokedOnServer.size(), 1u);
}

TEST_F(SharedRequestGreetingSyncTest, AMissingSharedRecordNeverMakesAReplacementKey)
{
    // The server holds a published key that this device never had, and no shared record.
    Device elsewhere(std::make_shared<MemorySharing>(), keyServer);
    elsewhere.publish();
    // A new key here would replace one that another device may still hold, so prepare fails with
    // lostKey, and neither a local key nor a write is left behind.
    EXPECT_EQ(failureOf(settle(first.sync->prepare(false))),
        "Служебный ключ потерян. Автоматическая замена запрещена. [lostKey]");
    EXPECT_TRUE(first.local().at("keys").empty());
    EXPECT_EQ(sharing->puts, 0);

    // Once a record of this generation was imported, its loss is told apart.
    keyServer->published.reset();
    first.publish();
    ASSERT_EQ(failureOf(settle(second.sync->synchronize())), "");
    sharing->held.reset();
    // The second device remembers the import, so a missing record is now an error, unlike for a
    // device that has nothing to share. The message lacks the [lostKey] mark.
    EXPECT_EQ(failureOf(settle(second.sync->synchronize())),
        "Ключи приветствий недоступны. Откройте обновлённое исходное устройство.");
}

TEST_F(SharedRequestGreetingSyncTest, OperationsRunOneAfterAnotherInCallOrder)
{
    const auto published = first.publish();
    // Each read now waits 20 ms, which keeps the revocation suspended while the synchronization is
    // called.
    sharing->slowReads = true;
    const int reads = sharing->reads;
    std::vector<std::string> ended;
    // Notes the name when the task ends, whether it succeeded or failed. The lambda is a coroutine
    // that reaches `ended` through its closure, so both have to outlive the tasks.
    auto track = [&](QCoro::Task<void> task, std::string name) -> QCoro::Task<void> {
        try {
            co_await std::move(task);
        } catch (...) { }
        ended.push_back(std::move(name));
    };
    auto revoking = track(first.sync->revokeCurrent(), "revoke");
    auto syncing = track(first.sync->synchronize(), "synchronize");
    // While the revocation waits for the server, the synchronization has not begun.
    EXPECT_EQ(sharing->reads, reads + 1);
    // The later call is waited for first, so the order in `ended` does not come from the order of
    // waiting here.
    settle(std::move(syncing));
    settle(std::move(revoking));
    EXPECT_EQ(ended, (std::vector<std::string> {"revoke", "synchronize"}));
    EXPECT_EQ(keyServer->revokedOnServer, std::vector<std::string> {published.key.keyId});
}
