// The settings editor over one device with every outside party in memory: the confirmation
// window, the declaration sent to the contacts on preparing, and the readiness of each contact.
#include "core/session/pin_protocol_failure.h"
#include "emergency_receiver_fixture.h"
#include "emergency_settings_fixture.h"
#include "features/contacts/data/contacts_gateway.h"
#include "features/emergency/application/emergency_settings_editor.h"

#include <gtest/gtest.h>

namespace emergency::testing {
namespace {

using testing_support::settle;
using Editor = EmergencySettingsEditor;
using Readiness = EmergencyRecipientReadiness;

// Expected both when the screen is left during a load and when the account's cleanup has closed
// the editor.
const std::string kCancelled = "Настройка отменена. Повторите вход.";

class FakeContacts final : public contacts::ContactsGateway
{
public:
    QCoro::Task<std::vector<contacts::Contact>> list() override
    {
        // co_return may move from the local copy, so entries keeps its contents for the next call.
        auto answer = entries;
        co_return answer;
    }
    QCoro::Task<void> remove(QString) override { co_return; }
    std::vector<contacts::Contact> entries;
};

// The own account's pool on FakePreKeys; every other account's readiness from a table.
class RecipientPreKeys final : public EmergencyPreKeysGateway
{
public:
    // Shares the pool with the fixture's ownPreKeys, so a test can inspect there what the editor
    // published through this gateway.
    explicit RecipientPreKeys(std::shared_ptr<FakePreKeys> own)
        : m_own(std::move(own))
    { }
    QCoro::Task<> publish(std::int64_t keyVersion, std::int64_t storeVersion,
        std::vector<EmergencyPublicPreKey> keys) override
    {
        return m_own->publish(keyVersion, storeVersion, std::move(keys));
    }
    QCoro::Task<EmergencyPreKeyReadiness> readiness(std::string accountId) override
    {
        // The table is asked first and a miss falls through to the own pool. A test that forgets
        // to list a peer thus gets the answer of FakePreKeys, not an error.
        if (const auto it = others.find(accountId); it != others.end()) {
            auto answer = it->second;
            co_return answer;
        }
        auto step = m_own->readiness(accountId);
        co_return co_await std::move(step);
    }
    std::map<std::string, EmergencyPreKeyReadiness> others;

private:
    std::shared_ptr<FakePreKeys> m_own;
};

// The two flags remove one condition each for being chosen as a recipient: the right to message,
// and a consent id. The id is the one instructionFor uses, so an instruction built there matches a
// contact built here.
contacts::Contact contact(const std::string &id, bool canMessage = true, bool consent = true)
{
    contacts::Contact c;
    c.id = QString::fromStdString(id);
    c.nickname = QStringLiteral("nick");
    c.canMessage = canMessage;
    if (consent)
        c.consentId = QStringLiteral("22222222-3333-4444-8555-666666666666");
    return c;
}

// The declaration a peer made from fixed secrets, as pinPeerIn pins it.
EmergencyIdentityDeclaration peerDeclaration(std::uint8_t pairValue, const std::string &peer)
{
    // The pair value decides the declared key, so two values for one peer give two conflicting
    // identities. The readiness test pins a peer with 23 and serves 33 to stage a changed
    // identity.
    const auto pair = recipientPair(pairValue);
    return EmergencyOwnKeys::instance()
        ->restore(peer, kDevice, filled(11), pair.view(), filled(12), filled(13), 1, 1)
        ->declaration();
}

// One account server and one device, with the remaining parties as fakes. The callbacks handed to
// the editor read these fields when they are called, so a test can move the clock, change the
// unlocked key or leave the screen while an editor already exists.
struct SettingsEditorTest : ::testing::Test
{
    // Own keys are set up before a test body runs, because peerDeclaration goes through
    // EmergencyOwnKeys::instance().
    void SetUp() override { settle(EmergencyOwnKeys::create()); }

    // Each call builds a new editor over the same fakes, so two editors in one test see the same
    // server and device state. Several callbacks capture this, so an editor must not be used after
    // the fixture is gone.
    std::shared_ptr<Editor> editor()
    {
        Editor::Parts parts;
        parts.contacts = contactList;
        parts.current = [this] { return screenCurrent; };
        parts.historyKey = device.historyKey;
        parts.keychain = device.keychain;
        parts.barrier = &device.barrier;
        parts.session = device.session;
        auto keys = server.keys;
        auto store = server.store;
        auto preKeys = recipients;
        auto settingsEndpoint = settings;
        auto resolver = certificates;
        // Records the session that the client is built for. The keys and settings factories do
        // this; the store, pre-key and certificate factories ignore their argument, so sessions
        // says nothing about them.
        parts.clients.keys = [this, keys](std::shared_ptr<pin::PinSession> s) {
            sessions.push_back(s);
            return std::static_pointer_cast<EmergencyKeysGateway>(keys);
        };
        parts.clients.store = [store](auto) {
            return std::static_pointer_cast<EmergencyAccountStoreGateway>(store);
        };
        parts.clients.preKeys = [preKeys](auto) {
            return std::static_pointer_cast<EmergencyPreKeysGateway>(preKeys);
        };
        parts.clients.settings = [this, settingsEndpoint](std::shared_ptr<pin::PinSession> s) {
            sessions.push_back(s);
            return std::static_pointer_cast<EmergencySettingsGateway>(settingsEndpoint);
        };
        parts.clients.certificates = [resolver](auto) {
            return std::static_pointer_cast<EmergencySettingsCertificateResolver>(resolver);
        };
        // Stands in for the PIN unlock on the server. It either throws the scripted code or
        // returns a local key made of unlockKey bytes, which the editor has to compare with the
        // key of the running session.
        parts.unlock = [this](core::SecretBytes pin,
                           std::int64_t revision) -> QCoro::Task<pin::PinProtocolUnlock> {
            // Noted before the scripted failure, so unlocks counts failed attempts as well as
            // successful ones.
            unlocks.push_back(std::string(pin.view().begin(), pin.view().end()));
            EXPECT_EQ(revision, 3);
            if (unlockFailure)
                throw core::session::PinProtocolFailure(*unlockFailure, "failed");
            pin::PinProtocolUnlock unlock {core::SecretBytes(filled(unlockKey)),
                {core::SecretBytes(filled(0x99)), core::UtcTime::now()},
                *device.session->identity(), {}};
            co_return unlock;
        };
        // Counted before the scripted failure, so closedGrants tells how often closing was tried
        // and not how often it worked.
        parts.closeGrant = [this](pin::PinProtocolAccess) -> QCoro::Task<void> {
            ++closedGrants;
            if (closeFails)
                throw core::session::PinProtocolFailure("offline", "Нет связи с сервером.");
            co_return;
        };
        parts.sendDeclaration
            = [this](std::string id, EmergencyIdentityDeclaration) -> QCoro::Task<void> {
            declaredTo.push_back(id);
            co_return;
        };
        parts.clock = [this] { return core::UtcTime::fromMilliseconds(nowMs); };
        return std::make_shared<Editor>(std::move(parts));
    }

    // Gives the message of a core failure, an empty string on success, and "other" for a failure
    // of a different type, so an unexpected exception cannot pass for success.
    template <class T> static std::string failureOf(const testing_support::Outcome<T> &outcome)
    {
        if (const auto f = outcome.template failure<core::Failure>())
            return f->message();
        return outcome.succeeded() ? "" : "other";
    }
    // Gives an empty string both on success and on a failure of another type, so compare it with a
    // concrete code and use succeeded() to check for success.
    template <class T> static std::string codeOf(const testing_support::Outcome<T> &outcome)
    {
        const auto f = outcome.template failure<core::session::PinProtocolFailure>();
        return f ? f->code() : "";
    }

    // Members are initialised in this order and later ones take earlier ones: device needs server,
    // recipients needs ownPreKeys, and certificates needs server.keys. Reordering them would hand
    // over objects that are not built yet.
    AccountServer server;
    Device device {server};
    std::shared_ptr<FakeContacts> contactList = std::make_shared<FakeContacts>();
    std::shared_ptr<FakePreKeys> ownPreKeys = std::make_shared<FakePreKeys>();
    std::shared_ptr<RecipientPreKeys> recipients = std::make_shared<RecipientPreKeys>(ownPreKeys);
    std::shared_ptr<FakeSettings> settings = std::make_shared<FakeSettings>();
    std::shared_ptr<FakeCertificates> certificates
        = std::make_shared<FakeCertificates>(server.keys);
    bool screenCurrent = true;
    std::uint8_t unlockKey = 0x42; // the session's local key
    std::optional<std::string> unlockFailure;
    std::int64_t nowMs = 1'000'000;
    std::vector<std::string> unlocks;
    std::vector<std::string> declaredTo;
    std::vector<std::shared_ptr<pin::PinSession>> sessions;
    int closedGrants = 0;
    bool closeFails = false;
};

TEST_F(SettingsEditorTest, PreparesKeysPoolAndDeclarationThenSavesOnlyInsideTheConfirmation)
{
    const auto a = "1a2b3c4d-5e6f-4a0b-9c1d-2e3f4a5b6c7d";
    const auto b = "2b3c4d5e-6f7a-4b8c-9d0e-1f2a3b4c5d6e";
    const auto c = "3c4d5e6f-7a8b-4c9d-8e0f-2a3b4c5d6e7f";
    // Three contacts with one difference each: a can be messaged and has consent, b cannot be
    // messaged, and c has no consent. Preparing must send the declaration to a alone.
    contactList->entries = {contact(a), contact(b, false), contact(c, true, false)};
    const auto edit = editor();
    const auto prepared = settle(edit->prepare(false));
    ASSERT_TRUE(prepared.succeeded()) << failureText(prepared);
    // Revision 0 means that no settings are stored yet, and it is what the first save passes as
    // its expected revision.
    EXPECT_EQ(prepared.value->revision, 0);
    EXPECT_EQ(declaredTo, std::vector<std::string> {a});
    EXPECT_GE(ownPreKeys->pool.size(), std::size_t(EmergencyReceiverPool::kStock));

    // Preparing does not count as a confirmation, so the save that follows must be refused and
    // leave nothing at the endpoint.
    EXPECT_TRUE(edit->confirmationRequired());
    const auto unconfirmed = settle(edit->save(0, {}));
    EXPECT_EQ(codeOf(unconfirmed), "confirmationRequired");
    EXPECT_EQ(failureOf(unconfirmed), "Подтвердите изменения обычным PIN.");
    EXPECT_FALSE(settings->held);

    ASSERT_TRUE(settle(edit->confirmNormal("123456")).succeeded());
    EXPECT_EQ(unlocks, std::vector<std::string> {"123456"});
    // Forgets the sessions used so far, so that the last one recorded below belongs to the
    // confirmed save.
    sessions.clear();
    // The confirmation started at 1,000,000 ms, so the clock now reads 1,269,000, which is 269
    // seconds in and still inside the window. The next step of 1,000 ms reaches exactly 270
    // seconds, where it is closed. The empty PIN accepted in between must not have restarted the
    // count.
    nowMs += 269'000;
    const auto saved = settle(edit->save(0, {instructionFor(a, "Позвони")}));
    ASSERT_TRUE(saved.succeeded()) << failureText(saved);
    EXPECT_EQ(saved.value->revision, 1);
    // The requests of a confirmed change carry the confirmation's own session.
    ASSERT_FALSE(sessions.empty());
    EXPECT_NE(sessions.back(), device.session);

    // An empty PIN passes only inside the window; at 270 seconds the window has closed.
    EXPECT_TRUE(settle(edit->confirmNormal("")).succeeded());
    nowMs += 1'000;
    EXPECT_TRUE(edit->confirmationRequired());
    EXPECT_EQ(codeOf(settle(edit->confirmNormal(""))), "invalidInput");
    EXPECT_EQ(codeOf(settle(edit->save(1, {}))), "confirmationRequired");
    // Neither the empty PIN inside the window nor the one after it reached the unlock; the single
    // entry is the first confirmation.
    EXPECT_EQ(unlocks.size(), 1u);
}

TEST_F(SettingsEditorTest, AConfirmationCountsFromTheStartOfTheAttemptThatSucceeded)
{
    const auto edit = editor();
    ASSERT_TRUE(settle(edit->prepare(false)).succeeded());

    // Interrupted offline: the retry with the same PIN keeps the first start.
    unlockFailure = "offline";
    // This attempt starts at 1,000,000 ms and the retry succeeds at 1,100,000. After another 169
    // seconds, 269 have passed since the first start, and one more closes the window. Counted from
    // the retry, 100 seconds would still be left.
    EXPECT_EQ(codeOf(settle(edit->confirmNormal("123456"))), "offline");
    unlockFailure.reset();
    nowMs += 100'000;
    ASSERT_TRUE(settle(edit->confirmNormal("123456")).succeeded());
    nowMs += 169'000;
    EXPECT_FALSE(edit->confirmationRequired());
    nowMs += 1'000;
    EXPECT_TRUE(edit->confirmationRequired());

    // A wrong PIN clears the start, so the next attempt counts from itself.
    unlockFailure = "invalidPin";
    // The wrong PIN is tried at 1,270,000 ms and the right one at 1,370,000. At 1,639,000 the
    // window is open, 269 seconds after the successful attempt; counted from the wrong one it
    // would be 369 and closed.
    EXPECT_EQ(codeOf(settle(edit->confirmNormal("654321"))), "invalidPin");
    unlockFailure.reset();
    nowMs += 100'000;
    ASSERT_TRUE(settle(edit->confirmNormal("123456")).succeeded());
    nowMs += 269'000;
    EXPECT_FALSE(edit->confirmationRequired());
}

TEST_F(SettingsEditorTest, AnUnlockOfAnotherLocalKeyIsRefusedAndItsGrantClosed)
{
    const auto edit = editor();
    ASSERT_TRUE(settle(edit->prepare(false)).succeeded());
    // In the first two rows the key 0x42 would match, so the refusal comes from the form of the
    // PIN. The last two have a well-formed PIN but unlock 0x43, a key other than the session's.
    const struct
    {
        const char *why;
        QString pin;
        std::uint8_t key;
        std::string code;
        bool closeFails;
    } cases[] = {
        {"five digits", "12345", 0x42, "invalidInput", false},
        {"letters", "12345a", 0x42, "invalidInput", false},
        {"another local key", "123456", 0x43, "localProtectionMissing", false},
        // The grant cannot be closed: still the reason of the refusal, not the network's.
        {"another local key, server gone", "123456", 0x43, "localProtectionMissing", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        unlockKey = c.key;
        closeFails = c.closeFails;
        EXPECT_EQ(codeOf(settle(edit->confirmNormal(c.pin))), c.code);
        // A refused attempt must leave the window closed, or a following save would pass without a
        // valid confirmation.
        EXPECT_TRUE(edit->confirmationRequired());
    }
    // One grant for each of the two rows with the foreign key, including the row where closing
    // fails. The malformed PINs obtained no grant, so there was nothing to close.
    EXPECT_EQ(closedGrants, 2);
}

TEST_F(SettingsEditorTest, TellsForEveryContactWhetherItCanReceiveAlertsNow)
{
    const std::string ready = "1a2b3c4d-5e6f-4a0b-9c1d-2e3f4a5b6c7d";
    const std::string empty = "2b3c4d5e-6f7a-4b8c-9d0e-1f2a3b4c5d6e";
    const std::string unpinned = "3c4d5e6f-7a8b-4c9d-8e0f-2a3b4c5d6e7f";
    const std::string moved = "4d5e6f7a-8b9c-4d0e-8f1a-3b4c5d6e7f8a";
    const std::string rotated = "5e6f7a8b-9c0d-4e1f-8a2b-4c5d6e7f8a9b";
    const std::string vanished = "6f7a8b9c-0d1e-4f2a-8b3c-5d6e7f8a9b0c";
    const std::string blocked = "7a8b9c0d-1e2f-4a3b-8c4d-6e7f8a9b0c1d";
    // Peers are pinned in the trust store the own set-up creates.
    const auto edit = editor();
    ASSERT_TRUE(settle(edit->prepare(false)).succeeded());
    // These five peers start out equal: pinned, served with the same declaration, and with
    // pre-keys for version 1. The lines after the loop then spoil all but the first in one way
    // each, so a differing readiness has a single cause.
    for (const auto &[peer, pair] : std::vector<std::pair<std::string, std::uint8_t>> {
             {ready, 21}, {empty, 22}, {moved, 23}, {rotated, 24}, {vanished, 25}}) {
        pinPeerIn(device.keychain, device.barrier, device.session, pair, peer);
        server.keys->identities[peer] = peerDeclaration(pair, peer);
        recipients->others[peer] = {1, 5};
    }
    // The server now shows a declaration from pair 33 while 23 is pinned. A changed identity has
    // to be trusted anew, so it is reported like a contact that was never pinned.
    server.keys->identities[moved] = peerDeclaration(33, moved);
    server.keys->identities.erase(vanished);
    recipients->others[empty] = {1, 0};
    // The pre-keys are for key version 2 while the peer's declaration was made for version 1, so
    // the contact is unavailable although keys are in stock.
    recipients->others[rotated] = {2, 5};
    contactList->entries = {contact(ready), contact(empty), contact(unpinned), contact(moved),
        contact(rotated), contact(vanished), contact(blocked, false)};

    const auto listed = settle(edit->contacts());
    ASSERT_TRUE(listed.succeeded()) << failureText(listed);
    const std::vector<std::pair<std::string, Readiness>> expected {{ready, Readiness::Confirmed},
        {empty, Readiness::Depleted}, {unpinned, Readiness::WaitingForTrust},
        {moved, Readiness::WaitingForTrust}, {rotated, Readiness::Unavailable},
        {vanished, Readiness::Unavailable}, {blocked, Readiness::Unavailable}};
    // The sizes must match before the loop, which indexes both lists together and so also checks
    // that the order of the contacts is kept.
    ASSERT_EQ(listed.value->size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto &entry = (*listed.value)[i];
        SCOPED_TRACE(expected[i].first);
        EXPECT_EQ(entry.id.toStdString(), expected[i].first);
        EXPECT_EQ(entry.readiness, expected[i].second);
        // A depleted contact can still be chosen and carries a target; the waiting and unavailable
        // ones carry none.
        const bool choosable = expected[i].second == Readiness::Confirmed
            || expected[i].second == Readiness::Depleted;
        ASSERT_EQ(entry.target.has_value(), choosable);
        if (choosable) {
            EXPECT_EQ(entry.target->keyVersion(), 1);
        }
    }
}

TEST_F(SettingsEditorTest, StopsWhenTheScreenOrTheSessionMovesOnAndRunsOneOperationAtATime)
{
    const auto edit = editor();
    ASSERT_TRUE(settle(edit->prepare(false)).succeeded());

    // The hook runs inside the endpoint's get, so the inner load starts while the outer one is
    // under way. It must be refused at once and must not disturb the outer load, which is expected
    // to succeed.
    settings->onGet = [&]() -> QCoro::Task<void> {
        EXPECT_EQ(failureOf(settle(edit->load())), "Операция уже выполняется.");
        co_return;
    };
    ASSERT_TRUE(settle(edit->load()).succeeded());
    // The screen goes away after the load has begun, so a check made just at the start would miss
    // it. The editor has to look again once the endpoint has answered.
    settings->onGet = [this]() -> QCoro::Task<void> {
        screenCurrent = false;
        co_return;
    };
    EXPECT_EQ(failureOf(settle(edit->load())), kCancelled);
    EXPECT_TRUE(edit->confirmationRequired());

    const auto second = editor();
    // Restored so that the closing checked next comes from the account's cleanup and not from the
    // screen flag, which the hook above had cleared.
    screenCurrent = true;
    ASSERT_TRUE(settle(device.barrier.cleanup(kAccount, []() -> QCoro::Task<void> {
        co_return;
    })).succeeded());
    EXPECT_TRUE(second->closed());
    EXPECT_EQ(failureOf(settle(second->load())), kCancelled);
}

} // namespace
} // namespace emergency::testing
