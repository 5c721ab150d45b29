// The account's greeting keys shared between its devices through the encrypted history on the
// stand-in server: a greeting sealed to the key one device published opens on the other, and a
// rotation on either reaches both.
#include "contact_requests_link.h"
#include "core/network/http_client_provider.h"
#include "core/session/account_cleanup_steps.h"
#include "core/state/container.h"
#include "core/storage/memory_key_value_store.h"
#include "data/memory_request_vault.h"
#include "features/accounts/application/account_providers.h"
#include "features/contact_requests/application/contact_requests_providers.h"
#include "features/contact_requests/application/contact_requests_service.h"
#include "features/contact_requests/application/request_key_publisher.h"
#include "features/contact_requests/application/shared_request_greeting_sync.h"
#include "features/contact_requests/data/contact_requests_api.h"
#include "features/contact_requests/data/request_greeting_store.h"
#include "features/history/application/history_providers.h"
#include "features/history/crypto/history_crypto.h"
#include "features/history/crypto/history_key.h"
#include "features/history/data/history_api.h"
#include "features/history/data/history_keys.h"
#include "settle.h"
#include "stand_in_server.h"

#include <gtest/gtest.h>

using namespace contact_requests;

namespace app::test {
namespace {

// The accounts, their HTTP clients and the fixture's reset all go through this one instance, so
// whatever a test leaves on the server stays there until the next reset().
StandInServer &server()
{
    return StandInServer::shared();
}

// Turns an outcome into text, so that ASSERT_EQ(failureOf(x), "") prints the failure's message
// instead of a bare false. Success gives an empty string; a failure that is not a core::Failure
// gives "other failure".
template <typename T> std::string failureOf(const testing_support::Outcome<T> &outcome)
{
    if (outcome.succeeded())
        return {};
    // The template keyword is required because the type of outcome depends on T; without it the
    // compiler would read the < as a comparison.
    const auto failure = outcome.template failure<core::Failure>();
    return failure ? failure->message() : std::string("other failure");
}

// Wraps a key that is already at hand in a task, the form in which HistoryRequestKeySharing asks
// for it. The by-value parameter keeps the key alive in the coroutine frame.
QCoro::Task<std::shared_ptr<history::HistoryKey>> ready(std::shared_ptr<history::HistoryKey> key)
{
    co_return key;
}

// What the devices of one user have in common: the identity, the container they read the HTTP
// client and gateway from, and the first device's history key. It must outlive the construction of
// its devices.
struct Account
{
    explicit Account(const char *nickname)
        : stored(accounts::StoredAccount::pending(nickname, std::nullopt)
                     .activate(core::UtcTime::fromMilliseconds(1'700'000'000'000)))
    {
        // The server gets the same id and secret that the devices later present, so this has to
        // happen before a Device is built.
        server().addAccount(QString::fromStdString(stored.id),
            QString::fromUtf8(stored.deviceSecret.text()), {{"nickname", nickname}});
        container.overrideWithValue(
            accounts::activeAccountProvider, std::make_shared<accounts::StoredAccount>(stored));
        container.overrideWith(core::httpClientProvider, [](core::state::Ref &) {
            return core::makeSharedHttpClient(server().origin(), server().sslConfiguration());
        });
    }
    std::string secret() const { return std::string(stored.deviceSecret.text()); }

    accounts::StoredAccount stored;
    core::state::Container container;
    // Null until the first Device unlocks its history. Later devices of the account import it, so
    // the order in which devices are built decides which one starts the history.
    std::shared_ptr<history::HistoryKey> firstKey; // of the device that started the history
};

// One device: its own vault and its own copy of the history key.
struct Device
{
    // Builds the chain from the bottom up: history key, greeting store, key sharing, sync,
    // service. If the history does not unlock it returns early and service stays null, so a test
    // must check service before using it.
    explicit Device(Account &account)
    {
        auto client = account.container.read(core::httpClientProvider);
        historyGateway = std::make_shared<history::HistoryApi>(client, account.secret());
        history::HistoryKeys::Options options;
        options.newHistoryCheck = history::soleDeviceCheck(client, account.secret());
        // Each device gets a fresh key-value store, so two devices share nothing locally. This
        // object lives only as long as the constructor; the unlocked key is copied out of it
        // below.
        history::HistoryKeys keys(account.stored.id, std::make_shared<core::MemoryKeyValueStore>(),
            historyGateway, history::HistoryCrypto::instance(), options);
        // Runs for the second device on, and must come before unlock() so that the device opens
        // the existing history. With vera, the laptop skips this branch and the desktop imports
        // the laptop's key with its generation.
        if (account.firstKey) {
            EXPECT_TRUE(settle(
                keys.importKey(account.firstKey->exportForLink(), account.firstKey->generation()))
                            .succeeded());
        }
        auto unlocked = settle(keys.unlock());
        // GoogleTest's ASSERT macros cannot be used in a constructor, so the failure is recorded
        // by hand and the return stops the setup.
        if (!unlocked.succeeded()) {
            ADD_FAILURE() << "the history key did not unlock";
            return;
        }
        key = *unlocked.value;
        if (!account.firstKey)
            account.firstKey = key;

        gateway = account.container.read(contactRequestsGatewayProvider);
        // The vault already exists here: default member initializers run before the constructor
        // body, even for members declared further down.
        store = std::make_shared<RequestGreetingStore>(
            vault, account.stored.id, SodiumRequestGreetingCrypto::create());
        // The lambda copies the shared pointer rather than capturing this, so the callback does
        // not depend on the Device's address.
        auto sharing = std::make_shared<HistoryRequestKeySharing>(
            [key = key] { return ready(key); }, historyGateway);
        sync = std::make_shared<SharedRequestGreetingSync>(
            store, account.stored.id, sharing, gateway);
        // Service and sync work on the same store, so a key that the sync takes from the history
        // is there when the service opens greetings.
        service = std::make_shared<ContactRequestsService>(gateway, store, sync);
    }

    // Reads the id from the store's shared JSON. A missing entry and one that is not a string,
    // such as null, both count as having no current key.
    std::optional<std::string> currentKeyId()
    {
        const auto shared = settle(store->sharedKeys());
        const auto found = shared.value->find("currentKeyId");
        if (found == shared.value->end() || !found->is_string())
            return std::nullopt;
        return found->get<std::string>();
    }

    std::shared_ptr<history::HistoryKey> key;
    std::shared_ptr<history::HistoryApi> historyGateway;
    std::shared_ptr<SharedRequestGreetingSync> sync;
    std::shared_ptr<contact_requests::test::MemoryRequestVault> vault
        = std::make_shared<contact_requests::test::MemoryRequestVault>();
    std::shared_ptr<RequestGreetingStore> store;
    std::shared_ptr<ContactRequestsGateway> gateway;
    std::shared_ptr<ContactRequestsService> service;
};

class RequestKeysInTheHistory : public ::testing::Test
{
protected:
    void SetUp() override { server().reset(); }
};

TEST_F(RequestKeysInTheHistory, AGreetingToOneDeviceOpensOnTheOtherAndRotationsReachBoth)
{
    Account vera("vera");
    Device laptop(vera);
    Device desktop(vera);
    // Either service is null if its device's history did not unlock.
    ASSERT_TRUE(laptop.service && desktop.service);
    Account oleg("oleg");
    Device phone(oleg);
    ASSERT_TRUE(phone.service);

    ASSERT_EQ(failureOf(settle(laptop.service->ensureKey())), "");
    const auto published = laptop.currentKeyId();
    ASSERT_TRUE(published);
    ASSERT_EQ(failureOf(settle(phone.service->ensureKey())), "");

    const auto sent = settle(phone.service->send(vera.stored.id, "Привет, Вера"));
    ASSERT_EQ(failureOf(sent), "");

    // The desktop never made a key; it opens the greeting with the one it takes from the history.
    const auto incoming = settle(desktop.service->requests(std::nullopt, true));
    ASSERT_EQ(failureOf(incoming), "");
    ASSERT_EQ(incoming.value->items.size(), 1u);
    EXPECT_EQ(incoming.value->items[0].greetingText, "Привет, Вера");
    EXPECT_FALSE(incoming.value->items[0].unreadable);
    // The same id on both devices shows that the desktop took over the laptop's key instead of
    // making another.
    EXPECT_EQ(desktop.currentKeyId(), published);

    // What the server keeps is sealed: no seed appears in it.
    const auto shared = settle(laptop.store->sharedKeys());
    // The seed is read in the clear from the laptop's own store, under the published key id, to be
    // searched for in what the server holds.
    const std::string seed = shared.value->at("keys").at(*published).at("seed").get<std::string>();
    const auto held = settle(laptop.historyGateway->state(vera.stored.id));
    ASSERT_TRUE(held.succeeded() && *held.value);
    EXPECT_EQ((*held.value)->ciphertext.find(seed), std::string::npos);

    // A rotation on the desktop becomes the laptop's current key; the old greeting still opens.
    ASSERT_EQ(failureOf(settle(desktop.service->ensureKey(true))), "");
    const auto rotated = desktop.currentKeyId();
    ASSERT_TRUE(rotated);
    // Without this check the laptop comparison below could pass even if no new key had been made.
    EXPECT_NE(rotated, published);
    const auto again = settle(laptop.service->requests(std::nullopt, true));
    ASSERT_EQ(failureOf(again), "");
    // No synchronize() is called on the laptop; loading its requests is what brought the new key
    // in.
    EXPECT_EQ(laptop.currentKeyId(), rotated);
    EXPECT_EQ(again.value->items[0].greetingText, "Привет, Вера");
    // Asks as a sender from another account would: the server has to hand out the rotated key too,
    // not just the history.
    const auto serverKey = settle(phone.gateway->key(vera.stored.id));
    ASSERT_TRUE(serverKey.succeeded() && *serverKey.value);
    EXPECT_EQ((*serverKey.value)->keyId, *rotated);

    // A revocation on the laptop leaves neither device with a current key.
    ASSERT_EQ(failureOf(settle(laptop.service->revokeCurrentKey())), "");
    // The desktop still holds the rotated key until it synchronizes; the laptop needs no such step
    // because it made the revocation itself.
    ASSERT_EQ(failureOf(settle(desktop.sync->synchronize())), "");
    EXPECT_FALSE(desktop.currentKeyId());
    EXPECT_FALSE(laptop.currentKeyId());
}

TEST(ContactRequestsLink, StoppingTheChatsStopsThePublisherFirst)
{
    core::state::Container container;
    std::vector<std::string> order;
    const auto steps = container.read(core::session::accountCleanupStepsProvider);
    // Set before the link is installed, so that the link finds a step to build on.
    steps->stopChats = [&order]() -> QCoro::Task<void> {
        order.push_back("chats");
        co_return;
    };
    installContactRequestsLink(container);
    const auto publisher = container.read(contact_requests::requestKeyPublisherProvider);
    publisher->start();
    EXPECT_TRUE(publisher->isRunning());
    ASSERT_TRUE(settle(steps->stopChats()).succeeded());
    EXPECT_FALSE(publisher->isRunning());
    // Exactly one entry: the original step still runs, and runs once, after the link is installed.
    EXPECT_EQ(order, std::vector<std::string> {"chats"});
    settle(publisher->check()); // the check started with the publisher ends
}

} // namespace
} // namespace app::test
