// The request holders of one account put together as App does: the record in the account's chat
// vault, the keys shared through the account's shared state, the server the stand-in one.
#include "application/memory_key_sharing.h"
#include "chat_test_support.h"
#include "core/network/http_client_provider.h"
#include "core/state/container.h"
#include "features/accounts/application/account_providers.h"
#include "features/contact_requests/application/contact_requests_controller.h"
#include "features/contact_requests/application/contact_requests_providers.h"
#include "features/contact_requests/application/contact_requests_service.h"
#include "features/contact_requests/application/request_key_publisher.h"
#include "features/contact_requests/data/chat_request_vault.h"
#include "features/contact_requests/data/contact_requests_api.h"
#include "features/contact_requests/data/request_greeting_store.h"
#include "features/contacts/application/contact_actions.h"
#include "features/contacts/domain/contact.h"
#include "settle.h"
#include "stand_in_server.h"

#include <gtest/gtest.h>

using namespace contact_requests;
using contact_requests::test::MemorySharing;

namespace {

StandInServer &server()
{
    return StandInServer::shared();
}

// An empty string means success, so a test compares with "" and a failed comparison prints the
// message. Exceptions outside core::Failure become "other failure", which keeps them apart from
// both success and an expected text.
template <typename T> std::string failureOf(const testing_support::Outcome<T> &outcome)
{
    if (outcome.succeeded())
        return {};
    const auto failure = outcome.template failure<core::Failure>();
    return failure ? failure->message() : std::string("other failure");
}

// The engine is taken by value because a coroutine keeps its parameters in its own frame. A
// coroutine lambda would read its captures from the closure, which may be gone by the time the
// task resumes.
QCoro::Task<RequestsChatEngine> engineOf(RequestsChatEngine engine)
{
    co_return engine;
}

// Counts one call for new-contact key publication. The pointer is a parameter by value for the
// same reason as above, so the counter lives at least as long as the task.
QCoro::Task<void> counted(std::shared_ptr<int> count)
{
    ++*count;
    co_return;
}

// One account with its own container, vault and shared state; only the server is common to two of
// them. The callbacks given to the container hold shared pointers to the counters and not the
// Account itself, so they stay valid whatever order things are torn down in.
struct Account
{
    explicit Account(const char *nickname, const QTemporaryDir &dir)
        : stored(accounts::StoredAccount::pending(nickname, std::nullopt)
                     .activate(core::UtcTime::fromMilliseconds(1'700'000'000'000)))
    {
        server().addAccount(QString::fromStdString(stored.id),
            QString::fromUtf8(stored.deviceSecret.text()), {{"nickname", nickname}});
        // The overrides in this constructor come before the first read that needs them, because a
        // provider read earlier would already have been built without them.
        container.overrideWithValue(
            accounts::activeAccountProvider, std::make_shared<accounts::StoredAccount>(stored));
        container.overrideWith(core::httpClientProvider, [](core::state::Ref &) {
            return core::makeSharedHttpClient(server().origin(), server().sslConfiguration());
        });
        // The vault's path is the nickname inside the test's directory, so two accounts in one
        // test need different nicknames to get separate vaults.
        vault = chats::test::openVault(dir.filePath(nickname).toStdString(), stored.id,
            std::make_shared<chats::test::TestProtector>(),
            std::make_shared<core::MemoryKeyValueStore>());
        // The cast gives the value the interface type that the provider holds, while the sharing
        // member keeps the concrete type, whose held, puts and content() the tests inspect.
        container.overrideWithValue(
            requestKeySharingProvider, std::static_pointer_cast<RequestKeySharing>(sharing));
        // Stands in for the chat engine: the real vault, and a callback that only counts how often
        // the keys would be published for a new contact.
        container.overrideWithValue(requestsChatEngineProvider,
            std::make_shared<RequestsChatEngineSource>(
                [engine = RequestsChatEngine {stored.id, vault,
                     [count = accepted] { return counted(count); }}] { return engineOf(engine); }));
        auto steps = std::make_shared<contacts::ContactRemovalSteps>();
        // The pointer is copied into the capture so that the steps, which the container keeps, do
        // not refer back to this object.
        steps->pausePeer = [paused = paused](std::string peer) -> QCoro::Task<void> {
            paused->push_back(peer);
            co_return;
        };
        container.overrideWithValue(contacts::contactRemovalStepsProvider, steps);
        // The server knows an account's profile once its secret was seen.
        settle(container.read(contactRequestsGatewayProvider)->blocked(std::nullopt));
    }
    // Closing is asynchronous and has to finish while the vault's files still exist. The directory
    // belongs to the fixture, which outlives an Account declared in a test body. The check covers
    // a vault that failed to open.
    ~Account()
    {
        if (vault)
            settle(vault->close());
    }

    // Read on demand and not in the constructor, so a test can still replace a provider that the
    // controller depends on.
    std::shared_ptr<ContactRequestsController> controller()
    {
        return container.read(contactRequestsControllerProvider);
    }

    accounts::StoredAccount stored;
    core::state::Container container;
    // This and the pointers below get their values before the constructor body runs, which the
    // callbacks rely on when they copy them there.
    std::shared_ptr<MemorySharing> sharing = std::make_shared<MemorySharing>();
    std::shared_ptr<chats::ChatVault> vault;
    std::shared_ptr<int> accepted = std::make_shared<int>(0);
    std::shared_ptr<std::vector<std::string>> paused = std::make_shared<std::vector<std::string>>();
};

class ContactRequestsProviders : public ::testing::Test
{
protected:
    void SetUp() override { server().reset(); }
    QTemporaryDir dir;
};

} // namespace

// One check() has to leave the same key id in three places: on the server, in the shared state and
// in the vault. A difference would let a peer seal a greeting with a key that this account cannot
// find later.
TEST_F(ContactRequestsProviders, ThePublisherKeepsTheKeyInTheChatVaultTheSharedStateAndTheServer)
{
    Account vera("vera", dir);
    ASSERT_TRUE(vera.vault);
    const auto publisher = vera.container.read(requestKeyPublisherProvider);
    ASSERT_EQ(failureOf(settle(publisher->check())), "");

    const auto published
        = settle(vera.container.read(contactRequestsGatewayProvider)->key(vera.stored.id));
    ASSERT_TRUE(published.succeeded() && *published.value);
    ASSERT_TRUE(vera.sharing->held);
    EXPECT_EQ(vera.sharing->content().at("currentKeyId"), (*published.value)->keyId);
    // A fresh store over the same vault has nothing in memory, so finding the id here proves that
    // the key was written down and not just remembered by the first store.
    RequestGreetingStore reread(std::make_shared<ChatRequestVault>(vera.vault), vera.stored.id,
        SodiumRequestGreetingCrypto::create());
    EXPECT_EQ(settle(reread.sharedKeys()).value->at("currentKeyId"), (*published.value)->keyId);

    // One service per holder, whoever asks.
    const auto holder = vera.container.read(contactRequestsServiceProvider);
    const auto first = settle(holder->value());
    const auto second = settle(vera.container.read(contactRequestsServiceProvider)->value());
    ASSERT_TRUE(first.succeeded() && second.succeeded());
    EXPECT_EQ(*first.value, *second.value);

    // A second check finds the key published and writes nothing.
    const int writes = vera.sharing->puts;
    ASSERT_EQ(failureOf(settle(publisher->check())), "");
    EXPECT_EQ(vera.sharing->puts, writes);
}

// The same flow as in the controller's own test, but with the controller, service and publisher
// built by their providers, so it fails if one of them is wired to the wrong account or vault.
TEST_F(ContactRequestsProviders, TheControllerSendsOpensAndAcceptsThroughTheAccountsService)
{
    Account vera("vera", dir);
    Account oleg("oleg", dir);
    // The receiving side publishes its key first; without it the greeting below could not be
    // sealed.
    ASSERT_EQ(failureOf(settle(oleg.container.read(requestKeyPublisherProvider)->check())), "");

    const auto sent = settle(vera.controller()->send(oleg.stored.id, "Здравствуйте!"));
    ASSERT_TRUE(sent.succeeded());
    EXPECT_EQ(*sent.value, std::nullopt);

    const auto controller = oleg.controller();
    ASSERT_TRUE(settle(controller->refresh()).succeeded());
    ASSERT_EQ(controller->state().error, std::nullopt);
    ASSERT_EQ(controller->state().incoming.size(), 1u);
    // Copied out of the state, since accepting changes the list it comes from.
    const auto request = controller->state().incoming[0];
    EXPECT_EQ(request.greetingText, "Здравствуйте!");

    const auto accepted = settle(controller->decide(request, RequestAction::accept));
    ASSERT_TRUE(accepted.succeeded());
    EXPECT_EQ(*accepted.value, std::nullopt);
    // The publication is waited for, up to five seconds, because decide() returning does not
    // promise that the chat engine has already been called.
    EXPECT_TRUE(spinUntil([&] { return *oleg.accepted == 1; }, std::chrono::seconds(5)))
        << "the chat engine publishes its keys for the new contact";
}

// A missing engine must reach the user as its own message, both from the service holder and
// through the controller, instead of turning into a general error.
TEST_F(ContactRequestsProviders, WithoutTheChatEngineTheServiceSaysWhatIsMissing)
{
    Account vera("vera", dir);
    // Replaces the source set by the Account constructor. It has to happen before the service
    // holder is first read, since the holder keeps the outcome it got.
    vera.container.overrideWith(requestsChatEngineProvider, [](core::state::Ref &) {
        return std::make_shared<RequestsChatEngineSource>([]() -> QCoro::Task<RequestsChatEngine> {
            // The co_return after the throw is never reached; it makes the lambda a coroutine, so
            // the failure is delivered when the task is awaited.
            throw contacts::ContactFailure("Сначала завершите регистрацию.");
            co_return RequestsChatEngine {};
        });
    });
    const auto holder = vera.container.read(contactRequestsServiceProvider);
    EXPECT_EQ(failureOf(settle(holder->value())), "Сначала завершите регистрацию.");
    EXPECT_EQ(failureOf(settle(holder->value())), "Сначала завершите регистрацию.")
        << "the failure stays until the holder is rebuilt";
    // The task itself succeeds, because the controller returns a failure as text. The engine's
    // message comes back, so the send stopped before the unknown peer id mattered.
    const auto sent = settle(vera.controller()->send("5e6f7a8b-9c0d-4e1f-a2b3-c4d5e6f7a8b9", ""));
    ASSERT_TRUE(sent.succeeded());
    EXPECT_EQ(*sent.value, "Сначала завершите регистрацию.");
}
