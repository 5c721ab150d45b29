#include "core/network/http_client_provider.h"
#include "core/state/container.h"
#include "data/memory_request_vault.h"
#include "features/accounts/application/account_providers.h"
#include "features/contact_requests/application/contact_requests_controller.h"
#include "features/contact_requests/application/contact_requests_service.h"
#include "features/contact_requests/application/request_greeting_sync.h"
#include "features/contact_requests/data/contact_requests_api.h"
#include "features/contact_requests/data/request_greeting_store.h"
#include "features/contact_requests/domain/request_greeting_failure.h"
#include "features/contacts/domain/contact.h"
#include "settle.h"
#include "stand_in_server.h"

#include <QDateTime>
#include <QTimer>
#include <gtest/gtest.h>
#include <qcoro/qcorotimer.h>

using namespace contact_requests;
using contact_requests::test::MemoryRequestVault;
using contacts::ContactFailure;
using Controller = ContactRequestsController;

namespace {

StandInServer &server()
{
    return StandInServer::shared();
}

// Hands the key steps straight to the store, with nothing to synchronise or revoke. ensureKey()
// can then publish a key without the chat history or a second device.
class StoreOnlySync final : public RequestGreetingSync
{
public:
    explicit StoreOnlySync(std::shared_ptr<RequestGreetingStore> store)
        : m_store(std::move(store))
    { }
    QCoro::Task<void> synchronize() override { co_return; }
    QCoro::Task<RequestKeyPublication> prepare(bool rotate) override
    {
        return m_store->prepareKeyPublication(rotate);
    }
    QCoro::Task<void> published(std::string keyId) override
    {
        return m_store->markKeyPublished(std::move(keyId));
    }
    QCoro::Task<void> revokeCurrent() override { co_return; }

private:
    std::shared_ptr<RequestGreetingStore> m_store;
};

// One account with what its controller needs. The links capture this, so a Side has to stay where
// it was constructed for as long as its controller is used.
struct Side
{
    explicit Side(const char *nickname)
        : account(accounts::StoredAccount::pending(nickname, std::nullopt)
                      .activate(core::UtcTime::fromMilliseconds(1'700'000'000'000)))
    {
        server().addAccount(QString::fromStdString(account.id),
            QString::fromUtf8(account.deviceSecret.text()), {{"nickname", nickname}});
        // Both overrides have to be in place before the gateway is read below, since the gateway
        // is built from the container's account and HTTP client.
        container.overrideWithValue(
            accounts::activeAccountProvider, std::make_shared<accounts::StoredAccount>(account));
        container.overrideWith(core::httpClientProvider, [](core::state::Ref &) {
            return core::makeSharedHttpClient(server().origin(), server().sslConfiguration());
        });
        gateway = container.read(contactRequestsGatewayProvider);
        // The server knows an account's profile once its secret was seen.
        EXPECT_TRUE(settle(gateway->blocked(std::nullopt)).succeeded());
        // The store and the sync share one object, so a key prepared through the sync is the one
        // the service later uses to open greetings.
        auto store = std::make_shared<RequestGreetingStore>(std::make_shared<MemoryRequestVault>(),
            account.id, SodiumRequestGreetingCrypto::create());
        service = std::make_shared<ContactRequestsService>(
            gateway, store, std::make_shared<StoreOnlySync>(store));
        Controller::Links links;
        links.service = [this]() -> QCoro::Task<std::shared_ptr<ContactRequestsService>> {
            auto current = service; // a task's return moves from what it is given
            co_return current;
        };
        links.gateway = gateway;
        links.invalidateContacts = [this] { ++contactReloads; };
        links.pausePeer = [this](std::string peer) -> QCoro::Task<void> {
            paused.push_back(peer);
            co_return;
        };
        // The count goes up before the throw, so a test can see that publication was tried
        // although it failed. The co_return after the throw is never reached, but it makes the
        // lambda a coroutine, and so the failure arrives through the task instead of being thrown
        // at the call.
        links.publishAcceptedKeys = [this]() -> QCoro::Task<void> {
            ++publications;
            throw ContactFailure("chat keys unreachable");
            co_return;
        };
        controller = std::make_unique<Controller>(std::move(links));
    }

    accounts::StoredAccount account;
    core::state::Container container;
    std::shared_ptr<ContactRequestsGateway> gateway;
    std::shared_ptr<ContactRequestsService> service;
    std::unique_ptr<Controller> controller;
    int contactReloads = 0;
    int publications = 0;
    std::vector<std::string> paused;
};

class ContactRequestsControllerTest : public ::testing::Test
{
protected:
    // The server is shared by the whole process, so accounts and requests of an earlier test would
    // otherwise still be there.
    void SetUp() override { server().reset(); }
};

} // namespace

// Follows one request through sending, listing, accepting, blocking and a refused second decision.
// An action returns an empty optional on success and the text to show otherwise, so each step
// checks both that value and the lists in state().
TEST_F(ContactRequestsControllerTest, ActionsRunOncePerPeerAndRefreshTheLists)
{
    Side vera("vera");
    Side oleg("oleg");
    // Without a published key on this side, a greeting to it could not be sealed and the send
    // below would be refused.
    ASSERT_TRUE(settle(oleg.service->ensureKey()).succeeded());

    // The first send is started but not yet awaited, so the peer is already marked busy when the
    // second begins. The second returns kBusy at once instead of queueing, and only the first text
    // reaches the server.
    auto first = vera.controller->send(oleg.account.id, "Здравствуйте");
    const auto second = settle(vera.controller->send(oleg.account.id, "ещё раз"));
    EXPECT_EQ(*second.value, std::optional<std::string>(Controller::kBusy));
    EXPECT_EQ(*settle(std::move(first)).value, std::nullopt);
    EXPECT_TRUE(vera.controller->state().busy.empty());
    ASSERT_EQ(vera.controller->state().outgoing.size(), 1u);
    EXPECT_EQ(vera.controller->state().outgoing[0].greetingText, "Здравствуйте");
    // Only a lower bound is checked, because the test does not fix how often one send may reload
    // the contacts.
    EXPECT_GE(vera.contactReloads, 1);

    ASSERT_TRUE(settle(oleg.controller->poll()).succeeded());
    const auto &shown = oleg.controller->state();
    EXPECT_TRUE(shown.initialized);
    EXPECT_FALSE(shown.loading);
    ASSERT_EQ(shown.incoming.size(), 1u);
    EXPECT_EQ(shown.incoming[0].greetingText, "Здравствуйте");

    // Accepting starts the chat-key publication; its failure is not shown.
    const auto request = shown.incoming[0];
    EXPECT_EQ(*settle(oleg.controller->decide(request, RequestAction::accept)).value, std::nullopt);
    EXPECT_EQ(oleg.publications, 1);
    EXPECT_TRUE(oleg.controller->state().incoming.empty());
    EXPECT_FALSE(oleg.controller->state().error);

    // Blocking pauses the peer's chat and lists the user; unblocking lists nobody.
    EXPECT_EQ(*settle(oleg.controller->block(vera.account.id, true)).value, std::nullopt);
    // The unblocking below must not pause the chat again or undo this; the peer is recorded at the
    // moment of blocking.
    EXPECT_EQ(oleg.paused, std::vector<std::string> {vera.account.id});
    ASSERT_EQ(oleg.controller->state().blocked.size(), 1u);
    EXPECT_EQ(oleg.controller->state().blocked[0].nickname, "vera");
    EXPECT_EQ(*settle(oleg.controller->block(vera.account.id, false)).value, std::nullopt);
    EXPECT_TRUE(oleg.controller->state().blocked.empty());

    // A refusal is shown as its message and clears the busy mark.
    const auto refused = settle(oleg.controller->decide(request, RequestAction::reject));
    ASSERT_TRUE(refused.value->has_value());
    EXPECT_FALSE(oleg.controller->state().busy.contains(vera.account.id));
}

// The service link is held back by a flag, so the first refresh can end only by its time limit.
// Once the flag is set, the same controller has to recover without being rebuilt.
TEST_F(ContactRequestsControllerTest, ASlowRefreshEndsWithTheTimeOutAndKeepsTheLists)
{
    Side vera("vera");
    bool ready = false;
    Controller::Links links;
    links.gateway = vera.gateway;
    links.service = [&]() -> QCoro::Task<std::shared_ptr<ContactRequestsService>> {
        // The wait yields to the event loop every 10 ms instead of blocking it, so the
        // controller's timer can fire while the service is still not there.
        while (!ready)
            co_await QCoro::sleepFor(std::chrono::milliseconds(10));
        auto current = vera.service;
        co_return current;
    };
    // Long enough for a real reload on a loaded machine; the first refresh waits it out.
    Controller controller(std::move(links), std::chrono::milliseconds(1500));
    // Counts the state changes that arrive with the loading mark set. Two separate refreshes would
    // raise it more than once, so the expected 1 shows that the second call joined the first.
    int loadingShown = 0;
    QObject::connect(&controller, &Controller::stateChanged,
        [&] { loadingShown += controller.state().loading ? 1 : 0; });

    // A refresh started while one runs is the same refresh.
    auto running = controller.refresh();
    auto joined = controller.refresh();
    settle(std::move(running));
    settle(std::move(joined));
    EXPECT_EQ(controller.state().error, std::optional<std::string>(Controller::kTimedOut));
    EXPECT_FALSE(controller.state().loading);
    // A timed-out refresh does not count as the first load, so the next one may still show itself
    // as loading.
    EXPECT_FALSE(controller.state().initialized);
    EXPECT_EQ(loadingShown, 1);

    ready = true;
    // A successful reload has to clear the time-out message as well as mark the lists as loaded.
    settle(controller.poll());
    EXPECT_TRUE(controller.state().initialized);
    EXPECT_FALSE(controller.state().error);
    loadingShown = 0;
    settle(controller.poll());
    EXPECT_EQ(loadingShown, 0); // a background reload after the first load shows no mark
}

// Failures meant for the user keep their own message, and one with a retry time gets a second
// sentence. An unexpected exception such as runtime_error("disk") becomes kGeneric, so its
// internal text is not shown.
TEST(ContactRequestsFailureMessage, EveryFailureBecomesOneText)
{
    // The moment is built in local time and passed on as UTC milliseconds, so the expected "3.3
    // 9:05" holds in any time zone. Day, month and hour have no leading zero, while the minutes
    // keep theirs.
    const auto local = QDateTime(QDate(2027, 3, 3), QTime(9, 5), Qt::LocalTime);
    const auto retryAt = core::UtcTime::fromMilliseconds(local.toMSecsSinceEpoch());
    const struct
    {
        std::exception_ptr failure;
        std::string text;
    } cases[] = {
        {std::make_exception_ptr(ContactFailure("Сервер занят.")), "Сервер занят."},
        {std::make_exception_ptr(ContactFailure("Подождите.", "retryLater", retryAt)),
            "Подождите. Можно повторить после 3.3 9:05."},
        {std::make_exception_ptr(RequestGreetingFailure("Ключ потерян.", true)), "Ключ потерян."},
        {std::make_exception_ptr(std::runtime_error("disk")), Controller::kGeneric},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Controller::failureMessage(c.failure), c.text);
}
