// A peer's emergency declaration on its way through the assembled chat services: sent in the
// chat, checked when it arrives, kept until the trust store of the receiving session takes it.
#include "assembled_sides.h"
#include "chat_wiring.h"
#include "core/session/pin_operation_barrier.h"
#include "core/state/container.h"
#include "core/storage/key_value_store_provider.h"
#include "features/chats/application/chat_providers.h"
#include "features/chats/application/chat_service.h"
#include "features/chats/application/typing_peers.h"
#include "features/chats/data/chat_vault.h"
#include "features/emergency/data/emergency_trust_store.h"
#include "features/emergency/domain/emergency_own_keys.h"
#include "features/emergency/domain/emergency_own_material.h"
#include "features/emergency/trust/emergency_declaration_frame.h"
#include "features/history/application/history_providers.h"
#include "features/history/crypto/history_crypto.h"
#include "features/history/crypto/history_key.h"
#include "features/history/data/history_api.h"
#include "features/pin/application/pin_providers.h"
#include "features/pin/application/pin_session.h"
#include "features/pin/application/pin_session_controller.h"

namespace app::test {
namespace {

using chats::test::failureText;

const std::string kAliceDevice = "7a8b9cad-becf-4d01-8243-5e6f7a8b9cad";
const std::string kBobDevice = "8b9cadbe-cfd0-4e12-9354-6f7a8b9cadbe";

class EmergencyDeclarationWiringTest : public AssembledSidesTest
{
protected:
    void SetUp() override
    {
        AssembledSidesTest::SetUp();
        settle(emergency::EmergencyOwnKeys::create());
        alice = signUp("alice");
        bob = signUp("bob");
        befriend(alice, bob);
        a = side(alice);
        b = side(bob);
        // Bob's stores are placed by hand here: the program's background runtime, which would
        // set them up itself and declare to Alice meanwhile, stays out of these tests.
        b->c().overrideWithValue(
            chats::chatEmergencyRuntimeProvider, std::make_shared<chats::ChatEmergencyFactory>());
        a->unlock();
        // Bob's session carries the local protection the trust store is sealed under; his
        // history key is made here (the PIN protocol's own key road is not what this is about).
        history::HistoryApi histories(client(), bob.secret);
        const auto share = settle(histories.createKey());
        ASSERT_TRUE(share.succeeded()) << failureText(share.error);
        auto held = std::make_shared<history::HistoryKeyHolder>();
        held->settle(history::HistoryKeyHolder::State(
            std::make_shared<history::HistoryKey>(bob.id, share.value->generation,
                core::SecretBytes::random(32), history::HistoryCrypto::instance())));
        b->c().overrideWithValue(history::historyKeyProvider, held);
        pin::PinUnprotectedAccess access {
            {bob.id, kBobDevice, 1, "vesk/pin/1/credential"}, core::SecretBytes::random(32), {}};
        b->pins()->unlockUnprotected(access);
        aService = service(*a);
        bService = service(*b);
        ASSERT_TRUE(aService && bService);
        ASSERT_TRUE(settle(bService->publishAcceptedKeys()).succeeded());
    }

    std::shared_ptr<core::KeyValueStore> bobKeychain()
    {
        return b->c().read(core::secureKeyValueStoreProvider);
    }
    core::session::PinOperationBarrier &bobBarrier()
    {
        return *b->c().read(core::session::pinOperationBarrierProvider);
    }
    void createBobsTrustRecord()
    {
        const emergency::EmergencyTrustStore::Current always = [] { return true; };
        auto made = settle(emergency::EmergencyTrustStore::initialize(
            bobKeychain(), bobBarrier(), b->pins()->session(), always));
        ASSERT_TRUE(made.succeeded()) << failureText(made.error);
        (*made.value)->close();
    }
    emergency::PinnedIdentityPtr pinnedAlice()
    {
        const emergency::EmergencyTrustStore::Current always = [] { return true; };
        auto opened = settle(emergency::EmergencyTrustStore::open(
            bobKeychain(), bobBarrier(), b->pins()->session(), always));
        EXPECT_TRUE(opened.succeeded()) << failureText(opened.error);
        if (!opened.succeeded())
            return nullptr;
        auto pinned = settle((*opened.value)->identity(alice.id));
        (*opened.value)->close();
        return pinned.succeeded() ? *pinned.value : nullptr;
    }
    std::size_t waitingAtBob()
    {
        std::size_t n = 0;
        const chats::ChatVault::SyncBody count = [&](chats::VaultTransaction &tx) {
            n = tx.keys("emergency-declaration:" + alice.id + ":").size();
        };
        settle(bService->vault()->update(count));
        return n;
    }
    // Alice's declaration as the chat carries it.
    static chats::Json frameOf(const emergency::EmergencyIdentityDeclaration &declaration)
    {
        return chats::Json::parse(emergency::EmergencyDeclarationFrame::encode(declaration).dump());
    }

    api::test::TestAccount alice, bob;
    std::unique_ptr<Side> a, b;
    std::shared_ptr<chats::ChatService> aService, bService;
};

TEST_F(EmergencyDeclarationWiringTest, ADeclarationSentInTheChatIsKeptUntilTheTrustStoreTakesIt)
{
    const auto material = emergency::EmergencyOwnKeys::instance()->generate(alice.id, kAliceDevice);
    const auto declaration = material->declaration();
    ASSERT_TRUE(
        settle(aService->sendEmergencyDeclaration(bob.id, frameOf(declaration))).succeeded());

    // Bob's device has no trust record yet: the declaration waits in the vault. It shows
    // nothing, so Alice still types as far as Bob's screen says.
    const auto typing = b->c().read(chats::typingPeersProvider);
    typing->mark(alice.id);
    const auto early = settle(bService->receive(alice.id));
    ASSERT_TRUE(early.succeeded()) << failureText(early.error);
    EXPECT_EQ(waitingAtBob(), 1u);
    EXPECT_TRUE(typing->typing(alice.id));
    // Her message ends the line once it is stored, long before the line's own expiry.
    typing->mark(alice.id);
    const auto posted = server().log("POST", "/api/v1/chats/{peerId}/messages").size();
    ASSERT_TRUE(settle(aService->queueSend(bob.id, "вот и я")).succeeded());
    ASSERT_TRUE(spinUntil(
        [&] { return server().log("POST", "/api/v1/chats/{peerId}/messages").size() > posted; }));
    ASSERT_TRUE(settle(bService->receive(alice.id)).succeeded());
    EXPECT_FALSE(typing->typing(alice.id));

    // Once there is one, the next drain pins Alice and drops the record.
    createBobsTrustRecord();
    settle(bService->drainEmergencyDeclarations(alice.id));
    EXPECT_EQ(waitingAtBob(), 0u);
    const auto pinned = pinnedAlice();
    ASSERT_TRUE(pinned);
    EXPECT_EQ(pinned->declaration, declaration);

    // The same frame again is not sent twice into the same chat, nor is the server asked
    // about the chat for it.
    const auto before = server().log().size();
    ASSERT_TRUE(
        settle(aService->sendEmergencyDeclaration(bob.id, frameOf(declaration))).succeeded());
    EXPECT_EQ(server().log().size(), before);
    auto foreign = declaration;
    foreign.accountId = bob.id;
    const auto refused = settle(aService->sendEmergencyDeclaration(bob.id, frameOf(foreign)));
    EXPECT_EQ(failureText(refused.error), "Декларация принадлежит другому аккаунту.");
}

TEST_F(EmergencyDeclarationWiringTest, ABrokenFrameStopsThePageAndNothingIsPinned)
{
    createBobsTrustRecord();
    const auto material = emergency::EmergencyOwnKeys::instance()->generate(alice.id, kAliceDevice);
    auto frame = frameOf(material->declaration());
    frame["emergencyIdentity"][4] = "AAAA";
    ASSERT_TRUE(settle(aService->sendEmergencyDeclaration(bob.id, frame)).succeeded());
    const auto received = settle(bService->receive(alice.id));
    EXPECT_EQ(failureText(received.error), "Неверная аварийная декларация.");
    EXPECT_EQ(waitingAtBob(), 0u);
    EXPECT_FALSE(pinnedAlice());
}

} // namespace
} // namespace app::test
