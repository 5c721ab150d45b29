#include "core/id/uuid.h"
#include "core/network/http_client_provider.h"
#include "core/state/container.h"
#include "data/memory_request_vault.h"
#include "features/accounts/application/account_providers.h"
#include "features/contact_requests/application/contact_requests_service.h"
#include "features/contact_requests/application/request_greeting_sync.h"
#include "features/contact_requests/data/contact_requests_api.h"
#include "features/contact_requests/data/request_greeting_store.h"
#include "features/contacts/domain/contact.h"
#include "settle.h"
#include "stand_in_server.h"

#include <QJsonObject>
#include <gtest/gtest.h>

using namespace contact_requests;
using contact_requests::test::MemoryRequestVault;
using contacts::ContactFailure;

namespace {

StandInServer &server()
{
    return StandInServer::shared();
}

// Returns "" for success, so results compare directly with an expected message. Failures other
// than ContactFailure give "other failure" and cannot be mistaken for a refusal that the service
// worded itself.
template <typename T> std::string failureOf(const testing_support::Outcome<T> &outcome)
{
    if (outcome.succeeded())
        return {};
    const auto failure = outcome.template failure<ContactFailure>();
    return failure ? failure->message() : std::string("other failure");
}

// One device's keys without other devices: the store's own publication steps.
class SingleDeviceSync final : public RequestGreetingSync
{
public:
    explicit SingleDeviceSync(std::shared_ptr<RequestGreetingStore> store)
        : m_store(std::move(store))
    { }
    QCoro::Task<void> synchronize() override
    {
        // Counted before the failure is thrown, so an attempt to synchronise shows even when it
        // fails.
        ++synchronizations;
        if (failing)
            throw ContactFailure("history unreachable");
        co_return;
    }
    QCoro::Task<RequestKeyPublication> prepare(bool rotate) override
    {
        // The count tells how many publications really started, which is how the tests recognise
        // calls that were joined and sides that published nothing.
        ++preparations;
        return m_store->prepareKeyPublication(rotate);
    }
    QCoro::Task<void> published(std::string keyId) override
    {
        return m_store->markKeyPublished(std::move(keyId));
    }
    QCoro::Task<void> revokeCurrent() override { co_return; }

    // Can be switched in the middle of a test, which makes the history unreachable for a service
    // that worked before.
    bool failing = false;
    int synchronizations = 0;
    int preparations = 0;

private:
    std::shared_ptr<RequestGreetingStore> m_store;
};

// One account with its store, sync and service kept as members, so a test can look behind the
// service: at stored attempts, at the sync's counters, or at the gateway directly.
struct Side
{
    explicit Side(const char *nickname)
        : account(accounts::StoredAccount::pending(nickname, std::nullopt)
                      .activate(core::UtcTime::fromMilliseconds(1'700'000'000'000)))
    {
        server().addAccount(QString::fromStdString(account.id),
            QString::fromUtf8(account.deviceSecret.text()), {{"nickname", nickname}});
        // The gateway is built from these two overrides, so they have to precede its first read.
        container.overrideWithValue(
            accounts::activeAccountProvider, std::make_shared<accounts::StoredAccount>(account));
        container.overrideWith(core::httpClientProvider, [](core::state::Ref &) {
            return core::makeSharedHttpClient(server().origin(), server().sslConfiguration());
        });
        gateway = container.read(contactRequestsGatewayProvider);
        // The server knows an account's profile once its secret was seen.
        EXPECT_TRUE(settle(gateway->blocked(std::nullopt)).succeeded());
        // The sync and the service get the same store, otherwise a published key would not be the
        // one used for opening greetings.
        store = std::make_shared<RequestGreetingStore>(
            vault, account.id, SodiumRequestGreetingCrypto::create());
        sync = std::make_shared<SingleDeviceSync>(store);
        service = std::make_shared<ContactRequestsService>(gateway, store, sync);
    }
    // Reads the attempts from the store and not from the service, so it shows what would still be
    // there for a later send.
    std::vector<RequestSendAttempt> attempts() { return *settle(store->attempts()).value; }

    accounts::StoredAccount account;
    core::state::Container container;
    std::shared_ptr<ContactRequestsGateway> gateway;
    // Initialised here because the constructor body already passes it to the store.
    std::shared_ptr<MemoryRequestVault> vault = std::make_shared<MemoryRequestVault>();
    std::shared_ptr<RequestGreetingStore> store;
    std::shared_ptr<SingleDeviceSync> sync;
    std::shared_ptr<ContactRequestsService> service;
};

class ContactRequestsServiceTest : public ::testing::Test
{
protected:
    // Requests and accounts left by another test on the shared server would change the lists and
    // the counts below.
    void SetUp() override { server().reset(); }
};

// The wildcard stands for the last part of the path, so a prepared answer applies to a send
// whatever peer it is for.
const QString kSendRoute = QStringLiteral("/api/v1/contact-requests/*");

} // namespace

// Takes one greeting from its sender to the receiver, checks it in both lists, then makes the
// receiver's history fail and finally accepts the request.
TEST_F(ContactRequestsServiceTest, AGreetingIsSealedSentAndOpenedOnBothSides)
{
    Side vera("vera");
    Side oleg("oleg");
    ASSERT_EQ(failureOf(settle(oleg.service->ensureKey())), "");

    // Two quick sends to one peer make one request.
    auto first = vera.service->send(oleg.account.id, "  Привет, это Вера\n");
    // Started while the first send is still running, so it joins that one and gets its request.
    // The different text is dropped, as the shared id and the single item in the lists below show.
    auto second = vera.service->send(oleg.account.id, "другой текст");
    const auto sent = settle(std::move(first));
    const auto joined = settle(std::move(second));
    ASSERT_EQ(failureOf(sent), "");
    ASSERT_EQ(failureOf(joined), "");
    EXPECT_EQ(joined.value->id, sent.value->id);
    // The surrounding spaces and the line break are removed before sealing, so both sides later
    // see the trimmed text.
    EXPECT_EQ(sent.value->greetingText, "Привет, это Вера");
    // Once the server has confirmed the request there is nothing left to resend, so the stored
    // attempt must be gone.
    EXPECT_TRUE(vera.attempts().empty());

    const auto incoming = settle(oleg.service->requests(std::nullopt, true));
    ASSERT_EQ(failureOf(incoming), "");
    ASSERT_EQ(incoming.value->items.size(), 1u);
    EXPECT_EQ(incoming.value->items[0].greetingText, "Привет, это Вера");
    EXPECT_FALSE(incoming.value->items[0].unreadable);
    const auto outgoing = settle(vera.service->requests(std::nullopt, false));
    ASSERT_EQ(outgoing.value->items.size(), 1u);
    EXPECT_EQ(outgoing.value->items[0].greetingText, "Привет, это Вера");

    // The history cannot be reached: pending greetings are unreadable, the page still loads.
    oleg.sync->failing = true;
    const auto unsynced = settle(oleg.service->requests(std::nullopt, true));
    ASSERT_EQ(failureOf(unsynced), "");
    EXPECT_TRUE(unsynced.value->items[0].unreadable);
    EXPECT_FALSE(unsynced.value->items[0].greetingText);
    oleg.sync->failing = false;

    const auto accepted = settle(oleg.service->decide(sent.value->id, RequestAction::accept));
    ASSERT_EQ(failureOf(accepted), "");
    EXPECT_EQ(accepted.value->status, ContactRequestStatus::accepted);
    // After the decision the greeting is no longer handed out, although it was readable while the
    // request was pending.
    EXPECT_FALSE(accepted.value->greetingText);
}

// The order of the checks matters here: length first, then the peer's key, and an attempt is
// stored only after both have passed.
TEST_F(ContactRequestsServiceTest, GreetingsAreTrimmedCountedAndNeedThePeersKey)
{
    Side vera("vera");
    Side oleg("oleg");
    // One such character is 4 bytes in UTF-8 and 2 units in UTF-16. 280 of them make 1120 bytes or
    // 560 units and are still accepted below, so the limit counts code points.
    const std::string emoji = "\xF0\x9F\x98\x80"; // one code point outside the basic plane
    std::string longest;
    for (int i = 0; i < 280; ++i)
        longest += emoji;

    // That is 281 code points, one over the limit. The peer has no key yet either, so getting the
    // length message shows that the text is checked before the key is looked up.
    EXPECT_EQ(failureOf(settle(vera.service->send(oleg.account.id, longest + "я"))),
        ContactRequestsService::kGreetingTooLong);
    EXPECT_EQ(failureOf(settle(vera.service->send(oleg.account.id, "Привет"))),
        ContactRequestsService::kPeerHasNoKey);
    // A send refused before it started must not leave an attempt, or the next send would try to
    // resend a request that was never made.
    EXPECT_TRUE(vera.attempts().empty());
    EXPECT_EQ(oleg.sync->preparations, 0);

    // White space only: a request without a greeting, no key looked up or published by anyone.
    Side anna("anna");
    // The text is empty after trimming, so it counts as no greeting. The request goes through
    // although this peer has never published a key.
    const auto plain = settle(vera.service->send(anna.account.id, " \t\n"));
    ASSERT_EQ(failureOf(plain), "");
    EXPECT_FALSE(plain.value->greeting);

    ASSERT_EQ(failureOf(settle(oleg.service->ensureKey())), "");
    // The same peer and a text of exactly 280 code points now succeed, so the earlier refusals
    // came from the length and the missing key alone.
    const auto full = settle(vera.service->send(oleg.account.id, longest));
    ASSERT_EQ(failureOf(full), "");
    EXPECT_EQ(full.value->greetingText, longest);
}

// What happens to an attempt depends on what the answer proves. It stays while the request may
// have reached the server, and goes once the server is known to have it or has finally refused it.
TEST_F(ContactRequestsServiceTest, AStoredAttemptIsResentOrClosedAndRefusalsDropIt)
{
    Side vera("vera");
    Side oleg("oleg");
    ASSERT_EQ(failureOf(settle(oleg.service->ensureKey())), "");

    // The answer is lost: the attempt stays and the next send resends it, whatever the text.
    server().answerNext(QStringLiteral("PUT"), kSendRoute, 500, QJsonObject {{"ok", false}});
    // A 500 does not say whether the request was stored, so the send fails but its attempt is
    // kept.
    EXPECT_NE(failureOf(settle(vera.service->send(oleg.account.id, "первый"))), "");
    const auto kept = vera.attempts();
    ASSERT_EQ(kept.size(), 1u);
    const auto resent = settle(vera.service->send(oleg.account.id, "второй"));
    ASSERT_EQ(failureOf(resent), "");
    // The resend uses the stored id and the stored text, so the server would recognise a request
    // that had arrived after all. The price is that "второй" is not sent.
    EXPECT_EQ(resent.value->id, kept[0].requestId);
    EXPECT_EQ(resent.value->greetingText, "первый");
    EXPECT_TRUE(vera.attempts().empty());

    // The earlier send arrived: the server's request is returned without sending again.
    Side anna("anna");
    // The attempt is written and sent around the service, which leaves the state of a send that
    // arrived while its answer did not: the server has the request and the store still has the
    // attempt.
    const auto attempt
        = *settle(vera.store->prepareAttempt(std::nullopt, anna.account.id, std::nullopt)).value;
    ASSERT_EQ(failureOf(settle(vera.gateway->send(attempt))), "");
    const auto known = settle(vera.service->send(anna.account.id, ""));
    ASSERT_EQ(failureOf(known), "");
    EXPECT_EQ(known.value->id, attempt.requestId);
    EXPECT_TRUE(vera.attempts().empty());

    // A refusal that no retry can change drops the attempt; the next send is a new request.
    Side ivan("ivan");
    // Unlike the 500 above, this is a complete answer that carries a named error, so the service
    // knows the request was not accepted and that repeating it would not help.
    server().answerNext(QStringLiteral("PUT"), kSendRoute, 200,
        QJsonObject {{"ok", false}, {"errors", QJsonObject {{"limitReached", true}}}});
    EXPECT_NE(failureOf(settle(vera.service->send(ivan.account.id, ""))), "");
    EXPECT_TRUE(vera.attempts().empty());
    // A conflict keeps it.
    server().answerNext(QStringLiteral("PUT"), kSendRoute, 200,
        QJsonObject {{"ok", false}, {"errors", QJsonObject {{"requestConflict", true}}}});
    EXPECT_NE(failureOf(settle(vera.service->send(ivan.account.id, ""))), "");
    // The attempt dropped after limitReached is not back; the one counted here belongs to the send
    // that met the conflict.
    EXPECT_EQ(vera.attempts().size(), 1u);
}

// Reconciling compares the stored attempts with the server without sending anything, so an attempt
// the server does not know has to survive it.
TEST_F(ContactRequestsServiceTest, ReconcilingClosesAttemptsTheServerHas)
{
    Side vera("vera");
    Side oleg("oleg");
    Side anna("anna");
    const auto arrived
        = *settle(vera.store->prepareAttempt(std::nullopt, oleg.account.id, std::nullopt)).value;
    ASSERT_EQ(failureOf(settle(vera.gateway->send(arrived))), "");
    // Prepared but never sent, so it stands for a request lost on the way. Removing it would make
    // the user's request disappear without a trace.
    const auto lost
        = *settle(vera.store->prepareAttempt(std::nullopt, anna.account.id, std::nullopt)).value;
    ASSERT_EQ(failureOf(settle(vera.service->reconcileAttempts())), "");
    const auto left = vera.attempts();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].requestId, lost.requestId);

    // Two key publications at once are one.
    auto a = vera.service->ensureKey();
    // This call asks for a rotation but joins the publication already under way, so prepare() runs
    // once. Both tasks still have to finish without a failure.
    auto b = vera.service->ensureKey(true);
    EXPECT_EQ(failureOf(settle(std::move(a))), "");
    EXPECT_EQ(failureOf(settle(std::move(b))), "");
    EXPECT_EQ(vera.sync->preparations, 1);
}
