/*
 * Ties the preparation of call keys to the account, the PIN session, the contacts and the chat
 * engine. installCallKeys supplies the preparation's inputs and hangs key removal onto account
 * clean-up and contact removal; the remaining public functions start, stop or check the
 * preparation, forget a peer's keys, or fetch a peer's identity. Hooks and coroutines keep a plain
 * pointer to the container, which must outlive them.
 */
#include "call_keys_wiring.h"

#include "core/diagnostics/global_diagnostics.h"
#include "core/session/account_cleanup_steps.h"
#include "core/state/async_holder.h"
#include "core/state/container.h"
#include "core/storage/key_value_store_provider.h"
#include "features/accounts/application/account_providers.h"
#include "features/calls/crypto/seen_call_offers.h"
#include "features/calls/domain/call_failure.h"
#include "features/calls/keys/call_keys_providers.h"
#include "features/chats/application/chat_providers.h"
#include "features/chats/application/chat_service.h"
#include "features/chats/domain/chat_failure.h"
#include "features/contacts/application/contact_actions.h"
#include "features/contacts/data/contacts_gateway.h"
#include "features/pin/application/pin_providers.h"
#include "features/pin/application/pin_session_controller.h"

namespace app {

namespace {

using core::state::Container;
using core::state::Ref;

// The account and PIN session of this moment; the test answers while both are still these.
std::function<bool()> beginRun(Container *c)
{
    const auto account = c->read(accounts::activeAccountProvider);
    const auto pins = c->read(pin::pinSessionProvider);
    const auto session = pins ? pins->session() : nullptr;
    // Without an active account and a valid PIN session of that same account, the result is an
    // empty function. It means that no run may begin, and it must be tested before use, because
    // calling an empty std::function throws.
    if (!account || !account->isActive() || !session || !session->valid()
        || session->accountId() != account->id)
        return {};
    // Held weakly, so that a long run does not keep an ended PIN session alive.
    const std::weak_ptr<pin::PinSession> taken = session;
    return [c, pins, taken, accountId = account->id] {
        const auto now = taken.lock();
        // Compares the session object, not just its account: if the session was replaced during
        // the run, the test fails even when the account is the same.
        if (!now || pins->session() != now || !now->valid())
            return false;
        const auto active = c->read(accounts::activeAccountProvider);
        return active && active->isActive() && active->id == accountId;
    };
}

QCoro::Task<std::vector<calls::CallKeyContact>> mutualContacts(Container *c)
{
    const auto gateway = c->read(contacts::contactsGatewayProvider);
    const auto list = co_await gateway->list();
    std::vector<calls::CallKeyContact> out;
    out.reserve(list.size());
    for (const auto &contact : list)
        out.push_back({contact.id.toStdString(), contact.canMessage});
    co_return out;
}

// The id is taken by value because the coroutine uses it again after its first wait, when a
// caller's string could be gone.
QCoro::Task<void> clearCallKeys(Container *c, std::string accountId)
{
    co_await c->read(calls::callKeyStoreProvider)->clear(accountId);
    // The taken-up call ids go with the account; nothing can open an offer for it any more.
    const auto keychain = c->read(core::secureKeyValueStoreProvider);
    const auto seenKey = calls::SeenCallOffers::key(accountId);
    co_await keychain->remove(seenKey);
    // Comes last, so that the holder is dropped after both stores have been emptied and the next
    // read builds a new one.
    c->invalidate(calls::backgroundCallKeysProvider);
}

QCoro::Task<void> stopPreparationFirst(Container *c, std::function<QCoro::Task<void>()> next)
{
    // The preparation asks the chat service for identities, so it is stopped before the step that
    // stops the chats. Invalidating it makes a later start build a new object.
    stopCallKeyPreparation(*c);
    c->invalidate(calls::callKeyPreparationProvider);
    // The step found at installation may have been empty, and calling it then would throw.
    if (next)
        co_await next();
}

QCoro::Task<void> removeCallKey(Container *c, std::string accountId, std::string contactId)
{
    co_await c->read(calls::callKeyStoreProvider)->remove(accountId, contactId);
}

} // namespace

QCoro::Task<calls::CallIdentity> chatCallIdentity(Container *c, std::string peerId)
{
    // Waits until the chat service has settled; a failure to build it is outside the try below and
    // reaches the caller as it is.
    const auto service = co_await core::state::settledValue(*c, chats::chatServiceProvider);
    std::optional<chats::ChatCallIdentity> chat;
    std::optional<std::string> refusal;
    try {
        // Made before it is awaited: g++ 12 destroys an awaited call's arguments twice when it
        // throws.
        auto asking = service->callIdentity(peerId);
        chat.emplace(co_await std::move(asking));
    } catch (const chats::ChatFailure &e) {
        // The call code shows its own failures only: the engine's reason (no keys of the peer
        // yet, ...) travels on as one.
        refusal = e.message();
    }
    // Past this check chat holds a value, since the try block either filled it or set the refusal.
    // Exceptions other than ChatFailure leave the function unchanged.
    if (refusal)
        throw calls::CallFailure(std::move(*refusal));
    co_return calls::CallIdentity {
        std::move(chat->identity), std::move(chat->remote), chat->verified};
}

QCoro::Task<void> forgetCallKeys(Container *container, std::string peerId)
{
    const auto keys = container->read(calls::backgroundCallKeysProvider);
    // The holder can be null, and then there are no keys in memory to forget.
    if (keys)
        co_await keys->forget(peerId);
}

void checkCallKeys(Container *container)
{
    // Reading the provider would create the preparation, so a check that comes before the first
    // start does nothing. The check runs detached and the caller does not wait for it.
    if (container->exists(calls::callKeyPreparationProvider))
        core::detach(container->read(calls::callKeyPreparationProvider)->check());
}

void startCallKeyPreparation(Container &container)
{
    // Unlike the check and the stop, this read is meant to create the preparation if it does not
    // exist yet.
    container.read(calls::callKeyPreparationProvider)->start();
}

void stopCallKeyPreparation(Container &container)
{
    // Keeps a stop during clean-up from building a preparation just to stop it.
    if (container.exists(calls::callKeyPreparationProvider))
        container.read(calls::callKeyPreparationProvider)->stop();
}

void installCallKeys(Container &container)
{
    container.overrideWith(calls::callKeyPreparationInputsProvider, [](Ref &ref) {
        auto *c = &ref.container();
        auto inputs = std::make_shared<calls::CallKeyPreparationInputs>();
        // The closures read their providers when called, not now, so a run that begins after an
        // account change works with the new account.
        inputs->begin = [c] { return beginRun(c); };
        inputs->keys = [c] { return c->read(calls::backgroundCallKeysProvider); };
        inputs->contacts = [c] { return mutualContacts(c); };
        inputs->identity = [c](std::string peerId) { return chatCallIdentity(c, peerId); };
        return inputs;
    });
    const auto steps = container.read(core::session::accountCleanupStepsProvider);
    steps->clearCallKeys
        = [c = &container](std::string accountId) { return clearCallKeys(c, accountId); };
    // The capture copies the earlier step before the assignment replaces it, so the chain runs the
    // preparation's stop first and the old step second. Whatever sets stopChats itself must
    // therefore run before this.
    steps->stopChats
        = [c = &container, next = steps->stopChats] { return stopPreparationFirst(c, next); };
    // The lambda is no coroutine itself: it passes its captures as arguments to one, whose frame
    // keeps them even if the stored step is replaced during a wait.
    container.read(contacts::contactRemovalStepsProvider)->removeCallKey
        = [c = &container](std::string accountId, std::string contactId) {
              return removeCallKey(c, accountId, contactId);
          };
}

} // namespace app
