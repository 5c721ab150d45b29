// The chat holders as App assembles them, each account in a state container of its own over the
// stand-in server: the account, its PIN session and its history key make the chat service; the
// inbox counts what arrived; the service chat shows what happened to the account.
#include "api/operations/devices_api.h"
#include "assembled_sides.h"
#include "chat_history_link.h"
#include "chat_wiring.h"
#include "contact_requests_link.h"
#include "core/channels/host_channel.h"
#include "core/network/http_client_provider.h"
#include "core/session/account_cleanup_steps.h"
#include "core/state/container.h"
#include "core/storage/chat_storage_directory.h"
#include "core/storage/key_value_store_provider.h"
#include "features/accounts/application/account_providers.h"
#include "features/chats/application/chat_providers.h"
#include "features/chats/application/chat_service.h"
#include "features/chats/data/chat_vault.h"
#include "features/contact_requests/application/contact_requests_providers.h"
#include "features/contact_requests/application/contact_requests_service.h"
#include "features/contacts/application/contact_actions.h"
#include "features/history/application/history_providers.h"
#include "features/pin/application/pin_providers.h"
#include "features/service_chat/application/locked_security_notice_monitor.h"
#include "features/service_chat/application/service_chat_controller.h"
#include "features/service_chat/application/service_chat_providers.h"
#include "history_pin_wiring.h"
#include "host_double.h"

#include <QCryptographicHash>
#include <QFile>

namespace app::test {
namespace {

using chats::test::failureText;
using core::state::Container;

class ChatWiringTest : public AssembledSidesTest
{
protected:
    static std::string buildFailure(Side &s)
    {
        const auto built = settle(
            core::state::settledValue(s.c(), chats::chatServiceProvider), std::chrono::seconds(30));
        return built.succeeded() ? std::string("built") : failureText(built.error);
    }
};

TEST_F(ChatWiringTest, TwoAccountsExchangeAMessageThroughTheAssembledServices)
{
    const auto alice = signUp("alice");
    const auto bob = signUp("bob");
    befriend(alice, bob);
    auto a = side(alice);
    auto b = side(bob);
    a->unlock();
    b->unlock();
    const auto aService = service(*a);
    const auto bService = service(*b);
    ASSERT_TRUE(aService && bService);
    EXPECT_TRUE(QFile::exists(a->directory.filePath(QString::fromStdString(alice.id + ".sqlite"))));
    // The same service for the same account and session.
    EXPECT_EQ(service(*a), aService);

    ASSERT_TRUE(settle(bService->publishAcceptedKeys()).succeeded());
    ASSERT_TRUE(settle(aService->queueSend(bob.id, "привет через сборку")).succeeded());

    // Bob's inbox check counts the message and publishes the counts.
    const auto inbox = b->c().read(chats::chatInboxProvider);
    std::vector<std::int64_t> attention;
    const auto watch = b->c().listen<std::int64_t>(chats::attentionCountProvider,
        [&](std::shared_ptr<std::int64_t> n) { attention.push_back(*n); });
    ASSERT_TRUE(spinUntil(
        [&] {
            settle(inbox->check(), std::chrono::seconds(30));
            return !b->c().read(chats::unreadChatsProvider)->value().empty();
        },
        std::chrono::seconds(30)));
    EXPECT_EQ(b->c().read(chats::unreadChatsProvider)->value(),
        (std::map<std::string, std::int64_t> {{alice.id, 1}}));
    EXPECT_EQ(*b->c().read(chats::attentionCountProvider), 1);
    ASSERT_FALSE(attention.empty());
    EXPECT_EQ(attention.back(), 1);
    const auto received = settle(bService->messages(alice.id));
    ASSERT_TRUE(received.succeeded());
    ASSERT_EQ(received.value->size(), 1u);
    EXPECT_EQ(received.value->front().text(), "привет через сборку");

    // The contact requests reach the same engine: their service builds over its vault, and the
    // inbox's reconciliation of sent requests runs against it.
    const auto requests
        = settle(b->c().read(contact_requests::contactRequestsServiceProvider)->value(),
            std::chrono::seconds(30));
    ASSERT_TRUE(requests.succeeded()) << failureText(requests.error);
    EXPECT_TRUE(settle((*requests.value)->reconcileAttempts()).succeeded());

    // Muting goes through the holder and leaves the chat out of the attention count.
    b->c().read(chats::mutedChatsProvider)->replace({alice.id});
    EXPECT_EQ(*b->c().read(chats::attentionCountProvider), 0);
}

TEST_F(ChatWiringTest, TheServiceExistsOnlyForTheAccountsOwnValidSession)
{
    const auto alice = signUp("alice");
    auto a = side(alice);
    EXPECT_EQ(buildFailure(*a), "Введите PIN, чтобы открыть переписку.");

    a->pins()->unlock("0b5f3c1e-8d2a-4c6b-9e7f-1a2b3c4d5e6f", std::nullopt, std::nullopt);
    EXPECT_EQ(buildFailure(*a), "Введите PIN, чтобы открыть переписку.")
        << "another account's session";

    a->unlock();
    auto built = service(*a);
    ASSERT_TRUE(built);
    const auto inbox = a->c().read(chats::chatInboxProvider);
    core::EventConnectionOptions options;
    options.tls = server().sslConfiguration();
    inbox->start(server().origin().toString(), alice.secret, options);

    // Locking tears the service down (its vault closes) and stops the inbox right after.
    a->pins()->lock();
    EXPECT_EQ(buildFailure(*a), "Введите PIN, чтобы открыть переписку.");
    EXPECT_TRUE(spinUntil([&] { return built->disposed() && !inbox->started(); }));
    const auto late = settle(built->messages("0b5f3c1e-8d2a-4c6b-9e7f-1a2b3c4d5e6f"));
    EXPECT_EQ(failureText(late.error), "Хранилище закрывается.");
    // Nothing keeps the old service once its holder went: each lock would otherwise leave one.
    const std::weak_ptr<chats::ChatService> old = built;
    built.reset();
    EXPECT_TRUE(spinUntil([&] { return old.expired(); }));

    // A new session opens the same vault again.
    a->unlock();
    EXPECT_TRUE(service(*a));

    auto pending = side(signUp("carol"), /*active=*/false);
    pending->unlock();
    EXPECT_EQ(buildFailure(*pending), "Сначала завершите регистрацию.");
}

TEST_F(ChatWiringTest, TheServiceChatShowsASecurityCardAfterANewDeviceIsLinked)
{
    const auto alice = signUp("alice");
    auto a = side(alice);
    // Locked: the gateway refuses and the locked monitor runs.
    EXPECT_THROW(
        a->c().read(service_chat::serviceChatGatewayProvider), service_chat::ServiceChatFailure);
    EXPECT_TRUE(a->c().read(service_chat::lockedSecurityNoticeMonitorProvider));

    a->unlock();
    EXPECT_FALSE(a->c().read(service_chat::lockedSecurityNoticeMonitorProvider));
    const auto controller = a->c().read(service_chat::serviceChatControllerProvider);
    ASSERT_TRUE(settle(controller->refresh(), std::chrono::seconds(30)).succeeded());
    ASSERT_TRUE(controller->view().summary);
    EXPECT_FALSE(controller->view().failed);
    EXPECT_TRUE(controller->view().cards.empty());

    // A second device joins through a link that this device shows.
    const api::DevicesApi devices(client(), api::standardSerializers());
    const auto raw = api::test::randomBytes(32);
    const auto secretHash
        = QCryptographicHash::hash(raw, QCryptographicHash::Sha256).toBase64().toStdString();
    const auto created = answer(devices.createDeviceLink(
        {"existingShowsQr", api::test::randomBase64(32), std::nullopt, std::nullopt},
        alice.auth()));
    ASSERT_TRUE(created.link);
    const auto joined = answer(devices.joinDeviceLink(
        created.link->id, {api::test::randomBase64(32), "Ноутбук", "linux"}));
    ASSERT_TRUE(joined.pollSecret);
    auto approval = alice.auth();
    approval.headers.set("X-Pin-Grant", "grant");
    ASSERT_TRUE(answer(
        devices.approveDeviceLink(created.link->id, {api::test::randomBase64(200)}, approval))
                    .link);
    ASSERT_EQ(answer(devices.completeDeviceLink(
                         created.link->id, *joined.pollSecret, {secretHash, "Ноутбук", "linux", 1}))
                  .link.value()
                  .state,
        "completed");

    ASSERT_TRUE(settle(controller->refresh(), std::chrono::seconds(30)).succeeded());
    ASSERT_FALSE(controller->view().cards.empty());
    const auto &card = controller->view().cards.front();
    EXPECT_EQ(card.type, "device.connected");
    EXPECT_EQ(card.deviceName, "Ноутбук");
    EXPECT_TRUE(card.hasDeviceAction());
    EXPECT_GE(*a->c().read(chats::serviceChatUnreadProvider), 1);

    // Locking starts again from the initial view; the controller object stays.
    a->pins()->lock();
    const auto again = a->c().read(service_chat::serviceChatControllerProvider);
    EXPECT_EQ(again, controller);
    EXPECT_TRUE(again->view().cards.empty());
    EXPECT_TRUE(a->c().read(service_chat::lockedSecurityNoticeMonitorProvider));
}

class CountingPhotos final : public chats::ChatPhotoRuntime
{
public:
    QCoro::Task<void> reconcilePending(std::vector<std::string>) override
    {
        ++reconciled;
        co_return;
    }
    QCoro::Task<void> retain(std::string) override { co_return; }
    QCoro::Task<void> upload(chats::Json) override { co_return; }
    QCoro::Task<void> release(std::string) override { co_return; }
    int reconciled = 0;
};

TEST_F(ChatWiringTest, ThePhotoRuntimeIsAwaitedAndTheEmergencyRuntimeNeedsLocalProtection)
{
    const auto alice = signUp("alice");
    auto a = side(alice);
    const auto photos = std::make_shared<CountingPhotos>();
    a->c().overrideWithValue(chats::chatPhotoRuntimeProvider,
        std::make_shared<chats::ChatPhotoRuntimeSource>(
            [photos]() -> QCoro::Task<std::shared_ptr<chats::ChatPhotoRuntime>> {
                std::shared_ptr<chats::ChatPhotoRuntime> runtime = photos;
                co_return runtime;
            }));
    int emergencies = 0;
    a->c().overrideWithValue(chats::chatEmergencyRuntimeProvider,
        std::make_shared<chats::ChatEmergencyFactory>(
            [&](chats::ChatEmergencyInputs) -> std::shared_ptr<chats::ChatEmergencyRuntime> {
                ++emergencies;
                return nullptr;
            }));
    // A 32-byte local key without an envelope identity: no emergency runtime.
    a->pins()->unlock(alice.id, std::nullopt, core::SecretBytes::random(32));
    const auto first = service(*a);
    ASSERT_TRUE(first);
    EXPECT_EQ(photos->reconciled, 1);
    EXPECT_EQ(emergencies, 0);

    // A new photo runtime builds a new service; the old one is torn down.
    a->c().invalidate(chats::chatPhotoRuntimeProvider);
    const auto second = service(*a);
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    EXPECT_TRUE(spinUntil([&] { return first->disposed(); }));
    EXPECT_EQ(photos->reconciled, 2);
}

// The account clean-up stops the chats before it deletes anything: the inbox stops and the vault
// is closed by the time the step returns.
TEST_F(ChatWiringTest, TheCleanUpStopsTheInboxAndClosesTheVaultBeforeItGoesOn)
{
    const auto alice = signUp("alice");
    auto a = side(alice);
    a->unlock();
    const auto built = service(*a);
    ASSERT_TRUE(built);
    const auto inbox = a->c().read(chats::chatInboxProvider);
    core::EventConnectionOptions options;
    options.tls = server().sslConfiguration();
    inbox->start(server().origin().toString(), alice.secret, options);

    const auto steps = a->c().read(core::session::accountCleanupStepsProvider);
    ASSERT_TRUE(steps->stopChats);
    ASSERT_TRUE(settle(steps->stopChats(), std::chrono::seconds(30)).succeeded());
    EXPECT_FALSE(inbox->started());
    EXPECT_TRUE(built->disposed());
    const auto late = settle(built->messages("0b5f3c1e-8d2a-4c6b-9e7f-1a2b3c4d5e6f"));
    EXPECT_EQ(failureText(late.error), "Хранилище закрывается.");
}

TEST_F(ChatWiringTest, RemovingAContactPausesItsChatInTheEngineOfTheMoment)
{
    const auto alice = signUp("alice");
    const auto bob = signUp("bob");
    const auto carol = signUp("carol");
    befriend(alice, bob);
    befriend(alice, carol);
    auto a = side(alice);
    auto b = side(bob);
    a->unlock();
    b->unlock();
    const auto aService = service(*a);
    ASSERT_TRUE(aService && service(*b));
    ASSERT_TRUE(settle(service(*b)->publishAcceptedKeys()).succeeded());
    ASSERT_TRUE(settle(aService->queueSend(bob.id, "до удаления")).succeeded());
    const auto canSend = [&](const std::string &peer) {
        const auto view = settle(aService->localView(peer));
        return view.succeeded() && view.value->canSend;
    };
    ASSERT_TRUE(spinUntil([&] { return canSend(bob.id); }, std::chrono::seconds(30)));

    const auto actions = a->c().read(contacts::contactActionsProvider);
    const auto removed
        = settle(actions->remove(QString::fromStdString(bob.id)), std::chrono::seconds(30));
    ASSERT_TRUE(removed.succeeded());
    EXPECT_FALSE(*removed.value) << removed.value->value_or(QString()).toStdString();
    // The consent is forgotten at once, not at the next inbox pass.
    EXPECT_FALSE(canSend(bob.id));

    // Locked there is no engine to pause: the removal fails, and the retry after the unlock
    // finishes it.
    a->pins()->lock();
    const auto unfinished
        = settle(actions->remove(QString::fromStdString(carol.id)), std::chrono::seconds(30));
    ASSERT_TRUE(unfinished.succeeded());
    EXPECT_EQ(unfinished.value->value_or(QString()),
        QString::fromUtf8(contacts::ContactActions::kNotUpdated));
    a->unlock();
    const auto retried
        = settle(actions->remove(QString::fromStdString(carol.id)), std::chrono::seconds(30));
    ASSERT_TRUE(retried.succeeded());
    EXPECT_FALSE(*retried.value);
}

TEST_F(ChatWiringTest, ADestroyedHistoryReloadsTheHistoryKeyAndTheService)
{
    const auto alice = signUp("alice");
    auto a = side(alice);
    a->unlock();
    const auto built = service(*a);
    ASSERT_TRUE(built && built->onHistoryDestroyed);
    int rebuilt = 0;
    const auto watch = a->c().listen<history::HistoryKeyHolder>(history::historyKeyProvider,
        [&](std::shared_ptr<history::HistoryKeyHolder>) { ++rebuilt; });
    built->onHistoryDestroyed();
    // One turn later, not inside the failing pull.
    EXPECT_EQ(rebuilt, 0);
    EXPECT_TRUE(spinUntil([&] { return rebuilt > 0; }));
    EXPECT_TRUE(spinUntil([&] { return built->disposed(); }));
    EXPECT_NE(service(*a), built);
}

TEST_F(ChatWiringTest, EachStartUploadsTheChatsAndDropsRowsKeptUnderNoPeer)
{
    const auto alice = signUp("alice");
    const auto bob = signUp("bob");
    befriend(alice, bob);
    auto a = side(alice);
    auto b = side(bob);
    a->unlock();
    b->unlock();
    const auto first = service(*a);
    ASSERT_TRUE(first && service(*b));
    ASSERT_TRUE(settle(service(*b)->publishAcceptedKeys()).succeeded());
    ASSERT_TRUE(settle(first->queueSend(bob.id, "до перезапуска")).succeeded());

    // What earlier runs left: a message queued under no peer, and a chat (sorted first) whose
    // history the server will not give at the next start.
    const std::string broken = "00000000-0000-4000-8000-000000000001";
    const std::string orphan = "message::" + alice.id + ":" + api::test::newUuid();
    ASSERT_TRUE(settle(first->vault()->update([&](chats::VaultTransaction &tx) {
        tx.write(orphan,
            chats::Json {
                {"version", 1}, {"text", "без адресата"}, {"pending", true}, {"queued", true}});
        tx.write("state:", chats::Json::object());
        tx.write("state:" + broken, chats::Json::object());
    })).succeeded());
    server().answerNext("GET",
        QString::fromStdString("/api/v1/history/chats/" + broken + "/records"), 503,
        QJsonObject {{"ok", false}});
    const auto bobStates = [&] {
        return server()
            .log("GET", QString::fromStdString("/api/v1/history/chats/" + bob.id + "/state"))
            .size();
    };
    const auto before = bobStates();

    // The next start (after a lock) uploads what waits, chat by chat, up to the failing one;
    // a later run gets past it.
    a->pins()->lock();
    a->unlock();
    const auto again = service(*a);
    ASSERT_TRUE(again && again != first);
    ASSERT_TRUE(spinUntil([&] {
        return server()
                   .log("GET",
                       QString::fromStdString("/api/v1/history/chats/" + broken + "/records"))
                   .size()
            > 0;
    }));
    settle(again->prepareMultiDevice());
    EXPECT_GT(bobStates(), before);
    const auto kept = [&](const std::string &key) {
        std::optional<chats::Json> row;
        EXPECT_TRUE(settle(again->vault()->update([&](chats::VaultTransaction &tx) {
            row = tx.readLocal(key);
        })).succeeded());
        return row.has_value();
    };
    EXPECT_TRUE(spinUntil([&] { return !kept(orphan) && !kept("state:"); }));
    EXPECT_TRUE(kept("state:" + broken)) << "a chat that failed keeps what it has";
}

} // namespace
} // namespace app::test
