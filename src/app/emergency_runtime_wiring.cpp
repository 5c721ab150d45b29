/*
 * Connects the alert feature to the chat engine and builds the account's alert inbox. For each set
 * of chat inputs makeRuntime joins a contact preparation and an account runtime, both reaching the
 * chat service through weak pointers. The inbox provider returns its holder at once, while a
 * detached buildInbox fills it later. The two meet in the prepared callback, which invalidates the
 * inbox after keys may have been made. A shared alive flag tells a running build that its holder
 * has been disposed of.
 */
#include "emergency_runtime_wiring.h"

#include "core/diagnostics/global_diagnostics.h"
#include "core/network/http_client_provider.h"
#include "core/session/pin_operation_barrier.h"
#include "core/state/container.h"
#include "core/storage/key_value_store.h"
#include "features/accounts/application/account_providers.h"
#include "features/chats/application/chat_providers.h"
#include "features/chats/application/chat_service.h"
#include "features/emergency/application/emergency_account_runtime.h"
#include "features/emergency/application/emergency_contact_preparation.h"
#include "features/emergency/application/emergency_inbox.h"
#include "features/emergency/application/emergency_providers.h"
#include "features/emergency/application/emergency_receiver_pool.h"
#include "features/emergency/data/emergency_account_store_api.h"
#include "features/emergency/data/emergency_inbox_api.h"
#include "features/emergency/data/emergency_keys_api.h"
#include "features/emergency/data/emergency_pre_keys_api.h"
#include "features/emergency/data/emergency_private_store.h"
#include "features/emergency/domain/emergency_failure.h"
#include "features/emergency/trust/emergency_declaration_frame.h"
#include "features/history/application/history_providers.h"
#include "features/history/crypto/history_key.h"
#include "features/pin/application/pin_providers.h"
#include "features/pin/application/pin_session.h"
#include "features/pin/application/pin_session_controller.h"

namespace app {
namespace {

using core::state::Ref;

// Owns both halves of the chat-side runtime. The account runtime's callback holds the preparation
// only weakly, so this object is what keeps the preparation available to it.
class ChatRuntime final : public chats::ChatEmergencyRuntime
{
public:
    ChatRuntime(std::shared_ptr<emergency::EmergencyContactPreparation> preparation,
        std::shared_ptr<emergency::EmergencyAccountRuntime> runtime)
        : m_preparation(std::move(preparation))
        , m_runtime(std::move(runtime))
    { }
    QCoro::Task<void> refresh() override
    {
        // The local copy keeps the runtime alive until its refresh ends, even if this object goes
        // first.
        const auto runtime = m_runtime;
        co_await runtime->refresh();
    }
    QCoro::Task<void> close() override
    {
        // The runtime closes first because it is the one that calls into the preparation.
        m_runtime->close();
        m_preparation->close();
        co_return;
    }

private:
    std::shared_ptr<emergency::EmergencyContactPreparation> m_preparation;
    std::shared_ptr<emergency::EmergencyAccountRuntime> m_runtime;
};

QCoro::Task<std::vector<std::string>> chatPeers(std::weak_ptr<chats::ChatService> weak)
{
    // The strong pointer lasts for the whole call, so the service cannot be destroyed during the
    // wait. A service already gone or disposed is reported as a failed setup, not as an empty peer
    // list, which would look like an account without contacts.
    const auto service = weak.lock();
    if (!service || service->disposed())
        throw emergency::EmergencyOwnSetupFailure();
    auto listing = service->acceptedPeers();
    auto peers = co_await std::move(listing);
    co_return peers;
}

QCoro::Task<void> sendDeclaration(std::weak_ptr<chats::ChatService> weak, std::string peer,
    emergency::EmergencyIdentityDeclaration declaration)
{
    const auto service = weak.lock();
    if (!service || service->disposed())
        throw emergency::EmergencyOwnSetupFailure();
    // The encoder's JSON value is passed on as text and parsed into the chats' own JSON type;
    // decoded() in the trust adapter goes the opposite way.
    auto frame
        = chats::Json::parse(emergency::EmergencyDeclarationFrame::encode(declaration).dump());
    auto sending = service->sendEmergencyDeclaration(std::move(peer), std::move(frame));
    co_await std::move(sending);
}

std::shared_ptr<chats::ChatEmergencyRuntime> makeRuntime(
    core::state::Container *container, chats::ChatEmergencyInputs in)
{
    // Without a session or a history key there is no runtime at all, and the caller gets null.
    if (!in.session || !in.historyKey)
        return nullptr;
    const auto keychain = container->read(emergency::emergencyStorageProvider);
    auto &barrier = *container->read(core::session::pinOperationBarrierProvider);
    const auto keys
        = std::make_shared<emergency::EmergencyKeysApi>(in.http, in.deviceSecret, in.session);
    // The store client is bound to the history key's generation as it is now. A later generation
    // needs a new runtime.
    const auto store = std::make_shared<emergency::EmergencyAccountStoreApi>(
        in.http, in.deviceSecret, in.session, in.historyKey->generation());
    const auto preKeys = std::make_shared<emergency::EmergencyPreKeysApi>(
        in.http, in.deviceSecret, in.accountId, in.session);
    const auto current = in.current;
    const auto service = in.service;
    // The first successful preparation may have just made this device's emergency keys: the
    // inbox is built anew, and readiness views reload.
    const std::function<void()> prepared = [container, current] {
        // The preparation may finish after a lock or an account switch, and must not then disturb
        // the inbox of whoever is current.
        if (!current())
            return;
        // An inbox built before the keys existed has settled on none, since buildInbox found no
        // stored entry. It is dropped before the change is announced, so a listener that reads the
        // inbox again gets the new one.
        container->invalidate(emergency::emergencyInboxProvider);
        container->read(emergency::emergencyReadinessChangesProvider)->changed();
    };
    const auto preparation = std::make_shared<emergency::EmergencyContactPreparation>(
        keychain, barrier, in.session, in.historyKey, keys, store, preKeys, current,
        [service] { return chatPeers(service); },
        [service](std::string peer, emergency::EmergencyIdentityDeclaration declaration) {
            return sendDeclaration(service, std::move(peer), std::move(declaration));
        },
        prepared);
    const std::weak_ptr<emergency::EmergencyContactPreparation> weak = preparation;
    const auto runtime = std::make_shared<emergency::EmergencyAccountRuntime>(keychain, barrier,
        in.session, in.historyKey, keys, store, current, [weak]() -> QCoro::Task<void> {
            // Taken as a strong pointer for the length of prepare(), so closing the chat runtime
            // cannot destroy the preparation in the middle of its work.
            const auto held = weak.lock();
            if (!held)
                throw emergency::EmergencyOwnSetupFailure();
            co_await held->prepare();
        });
    return std::make_shared<ChatRuntime>(preparation, runtime);
}

// The session the inbox is built for, when it can hold emergency keys of the active account.
std::shared_ptr<pin::PinSession> usableSession(
    const std::shared_ptr<accounts::StoredAccount> &account,
    const std::shared_ptr<pin::PinSessionController> &pins)
{
    // The account id is compared with both the session and its identity, because the inbox reads
    // keys by account and device id. The null tests come before the uses they protect, and the
    // local key must be exactly 32 bytes.
    const auto session = pins->session();
    if (!account || !account->isActive() || !session || !session->valid()
        || session->accountId() != account->id || !session->identity()
        || session->identity()->accountId != account->id || !session->localKey()
        || session->localKey()->size() != 32)
        return nullptr;
    return session;
}

// Everything a build needs, passed by value so that the detached coroutine owns it after
// assembleInbox has returned. Only the container is a plain pointer and has to outlive the build.
struct InboxBuild
{
    core::state::Container *container = nullptr;
    std::shared_ptr<emergency::EmergencyInboxHolder> holder;
    std::shared_ptr<bool> alive;
    std::shared_ptr<pin::PinSessionController> pins;
    std::shared_ptr<pin::PinSession> session;
    std::shared_ptr<accounts::StoredAccount> account;
    std::shared_ptr<core::HttpClient> http;
    std::shared_ptr<core::KeyValueStore> keychain;
};

QCoro::Task<void> buildInbox(InboxBuild in)
{
    const auto pins = in.pins;
    const std::weak_ptr<pin::PinSession> taken = in.session;
    const auto alive = in.alive;
    // Compares session objects, not account ids: after a lock and a new unlock of the same account
    // the controller holds another session, and this build no longer counts as current. The
    // session is held weakly so that the test alone does not prolong it.
    const std::function<bool()> current = [alive, pins, taken] {
        const auto now = taken.lock();
        return *alive && now && pins->session() == now && now->valid();
    };
    std::shared_ptr<emergency::EmergencyAlerts> inbox;
    std::exception_ptr failure;
    try {
        auto waiting = core::state::settledValue(*in.container, history::historyKeyProvider);
        const auto historyKey = co_await std::move(waiting);
        // The wait for the history key may have outlasted the session. The exception goes to the
        // catch below and ends as an inbox of none.
        if (!current() || !historyKey)
            throw std::runtime_error("session changed");
        const auto deviceId = in.session->identity()->deviceId;
        auto reading = in.keychain->read(
            emergency::EmergencyPrivateStore::storageKey(in.account->id, deviceId));
        // The entry itself is not used, only whether it exists. If it is missing, or the session
        // changed during the read, the inbox stays null without counting as a failure.
        const auto entry = co_await std::move(reading);
        // No emergency keys on this device yet: nothing can arrive for it.
        if (entry && current()) {
            const std::string secret(in.account->deviceSecret.text());
            auto &barrier = *in.container->read(core::session::pinOperationBarrierProvider);
            const auto keys
                = std::make_shared<emergency::EmergencyKeysApi>(in.http, secret, in.session);
            const auto store = std::make_shared<emergency::EmergencyAccountStoreApi>(
                in.http, secret, in.session, historyKey->generation());
            const auto preKeys = std::make_shared<emergency::EmergencyPreKeysApi>(
                in.http, secret, in.account->id, in.session);
            // The pool and its clients share this one session, and the pool gets the same test as
            // the build, so it can tell when the session it was made for has ended.
            const auto pool = std::make_shared<emergency::EmergencyReceiverPool>(
                in.keychain, barrier, in.session, historyKey, keys, store, preKeys, current);
            const auto client
                = std::make_shared<emergency::EmergencyInboxApi>(in.http, secret, in.session);
            inbox = std::make_shared<emergency::EmergencyInbox>(pool, client, &core::UtcTime::now);
        }
    } catch (...) {
        // Kept and looked at below, so that every way out of the build settles the holder.
        failure = std::current_exception();
    }
    // The holder went meanwhile: what was built closes with nobody having seen it, and whoever
    // still waits on the holder hears of none rather than waiting for good.
    if (!*alive) {
        if (inbox)
            inbox->close();
        in.holder->settle(emergency::EmergencyInboxHolder::State(nullptr));
        co_return;
    }
    // Not usable now: none, rather than a failure the screens would show.
    if (failure)
        inbox.reset();
    in.holder->settle(emergency::EmergencyInboxHolder::State(inbox));
}

std::shared_ptr<emergency::EmergencyInboxHolder> assembleInbox(Ref &ref)
{
    auto holder = std::make_shared<emergency::EmergencyInboxHolder>();
    auto alive = std::make_shared<bool>(true);
    const auto account = ref.watch(accounts::activeAccountProvider);
    const auto pins = ref.watch(pin::pinSessionProvider);
    // Disposal meets one of two cases. If the inbox has already settled, it is closed here. If the
    // build still runs, the state is loading and there is nothing to close yet; buildInbox then
    // sees the cleared flag and closes its own result. The flag is cleared before anything else
    // for that reason.
    ref.onDispose([holder, alive] {
        *alive = false;
        holder->retire();
        const auto &state = holder->state();
        // The state is tested first, because a value can be read only when it is neither loading
        // nor failed, and the value itself may be a null inbox.
        if (!state.isLoading() && !state.hasError() && *state.value())
            (*state.value())->close();
    });
    const auto session = usableSession(account, pins);
    // No usable session is a settled answer of none, so screens do not wait. Both the account and
    // the PIN holder are watched above, so a later unlock builds the inbox again.
    if (!session) {
        holder->settle(emergency::EmergencyInboxHolder::State(nullptr));
        return holder;
    }
    InboxBuild in;
    in.container = &ref.container();
    in.holder = holder;
    in.alive = alive;
    in.pins = pins;
    in.session = session;
    in.account = account;
    in.http = ref.watch(core::httpClientProvider);
    in.keychain = ref.watch(emergency::emergencyStorageProvider);
    // Nobody awaits the build; its only result is the settled holder. The holder returned below
    // may therefore still be loading.
    core::detach(buildInbox(std::move(in)));
    return holder;
}

} // namespace

void installEmergencyRuntime(core::state::Container &container)
{
    auto *c = &container;
    // The chat service receives a factory and calls it with its own inputs, so the runtime belongs
    // to that service's session and not to the container.
    container.overrideWith(chats::chatEmergencyRuntimeProvider, [c](Ref &) {
        return std::make_shared<chats::ChatEmergencyFactory>(
            [c](chats::ChatEmergencyInputs in) { return makeRuntime(c, std::move(in)); });
    });
    container.overrideWith(emergency::emergencyInboxProvider, assembleInbox);
}

} // namespace app
