/*
 * Wires the PIN lock into the state container. Controllers hold plain state and a publisher
 * callback, and the providers bind that callback to the container, so a change rebuilds the
 * watchers. Secrets leave the session through readerCopy(), which ties each copy to the life of
 * the holder that asked. lockAccount() and the clean-up steps act on the same session controller.
 * The publishers and steps keep a bare pointer to the container, so it must outlive their use.
 */
#include "features/pin/application/pin_providers.h"

#include "core/session/account_cleanup_steps.h"
#include "core/session/pin_protocol_failure.h"
#include "core/storage/key_value_store_provider.h"
#include "features/accounts/application/logout_cleanup.h"
#include "features/pin/application/pin_protocol_lease.h"
#include "features/pin/data/pin_local_index.h"
#include "features/pin/data/pin_native_client.h"

namespace pin {

const core::state::Provider<PinSessionController> pinSessionProvider {"pinSession",
    [](core::state::Ref &ref) {
        auto controller = std::make_shared<PinSessionController>();
        controller->setPublisher(
            [container = &ref.container()] { container->notifyChanged(pinSessionProvider); });
        // Disposal of the holder wipes whatever session the controller holds then.
        ref.onDispose([weak = std::weak_ptr<PinSessionController>(controller)] {
            if (const auto controller = weak.lock()) {
                controller->setPublisher({});
                if (controller->session())
                    controller->session()->dispose();
            }
        });
        return controller;
    },
    /*keepAlive=*/true};

// Returns the new shown state, as hide() does, and publishes even when the curtain was already up.
bool PinCurtainController::show()
{
    m_shown = true;
    if (m_publish)
        m_publish();
    return true;
}

bool PinCurtainController::hide()
{
    m_shown = false;
    if (m_publish)
        m_publish();
    return false;
}

const core::state::Provider<PinCurtainController> pinCurtainProvider {"pinCurtain",
    [](core::state::Ref &ref) {
        auto controller = std::make_shared<PinCurtainController>();
        controller->setPublisher(
            [container = &ref.container()] { container->notifyChanged(pinCurtainProvider); });
        return controller;
    },
    /*keepAlive=*/true};

const core::state::Provider<PinNativeClient> pinNativeClientProvider {"pinNativeClient",
    [](core::state::Ref &) {
        return std::make_shared<PinNativeClient>(PinNativeClient::platformLibrary());
    },
    /*keepAlive=*/true};

const core::state::Provider<PinIdleNow> pinIdleNowProvider {"pinIdleNow",
    [](core::state::Ref &) { return std::make_shared<PinIdleNow>(&core::UtcTime::now); },
    /*keepAlive=*/true};

// Publishes only on a real change of the given flag: two setOneToOne(true) calls in a row notify
// once. The flags are compared separately, so starting a group call during a one-to-one call
// notifies too, although active() stays true.
void PinCallActivity::changed(bool &flag, bool value)
{
    if (flag == value)
        return;
    flag = value;
    if (m_publish)
        m_publish();
}

void PinCallActivity::setOneToOne(bool present)
{
    changed(m_oneToOne, present);
}

void PinCallActivity::setGroupRunning(bool running)
{
    changed(m_group, running);
}

const core::state::Provider<PinCallActivity> pinCallActivityProvider {"pinCallActivity",
    [](core::state::Ref &ref) {
        auto activity = std::make_shared<PinCallActivity>();
        activity->setPublisher(
            [container = &ref.container()] { container->notifyChanged(pinCallActivityProvider); });
        return activity;
    },
    /*keepAlive=*/true};

// Hands out the secure store itself, so PIN code depends on this provider and not on the core one.
const core::state::Provider<core::KeyValueStore> pinPreferencesProvider {"pinPreferences",
    [](core::state::Ref &ref) { return ref.watch(core::secureKeyValueStoreProvider); },
    /*keepAlive=*/true};

namespace {

enum class Item { Proof, Grant, LocalKey };

// Watching the session provider makes the asking holder rebuild on an unlock or lock, which also
// retires its old copy.
std::shared_ptr<core::SecretBytes> readerCopy(
    core::state::Ref &ref, const std::string &accountId, Item item)
{
    const auto controller = ref.watch(pinSessionProvider);
    const auto &session = controller->session();
    // The account is compared first, so only the account's own invalid session throws. Asking for
    // account A while B's session is open gives null, even if that session has expired.
    if (session && session->accountId() == accountId && !session->valid())
        throw core::session::PinProtocolFailure(
            "sessionExpired", "Сеанс защиты закрыт. Введите PIN.");
    if (!session || session->accountId() != accountId)
        return nullptr;
    std::shared_ptr<core::SecretBytes> copy;
    switch (item) {
    case Item::Proof:
        if (session->pinProof())
            copy = std::make_shared<core::SecretBytes>(session->pinProof()->copy());
        break;
    case Item::Grant:
        if (session->lease())
            copy = std::make_shared<core::SecretBytes>(session->lease()->grant().copy());
        break;
    case Item::LocalKey:
        if (session->localKey())
            copy = std::make_shared<core::SecretBytes>(session->localKey()->copy());
        break;
    }
    // The hook shares the bytes with the caller, so clearing them empties every pointer to this
    // copy. Code that needs the secret beyond the holder's life must take its own copy.
    if (copy)
        ref.onDispose([copy] { copy->clear(); });
    return copy;
}

} // namespace

std::shared_ptr<core::SecretBytes> pinProofFor(core::state::Ref &ref, const std::string &accountId)
{
    return readerCopy(ref, accountId, Item::Proof);
}

std::shared_ptr<core::SecretBytes> pinGrantFor(core::state::Ref &ref, const std::string &accountId)
{
    return readerCopy(ref, accountId, Item::Grant);
}

std::shared_ptr<core::SecretBytes> localPinKeyFor(
    core::state::Ref &ref, const std::string &accountId)
{
    return readerCopy(ref, accountId, Item::LocalKey);
}

std::string pinOfferDismissedKey(const std::string &accountId)
{
    return "zemaro.pin.offer-dismissed.v1." + accountId;
}

// The curtain goes up before the session is locked and comes down only after the chat lock has
// finished or failed. The provider is read inside the try as well, so a failure to build it also
// gives false and the curtain is still lowered.
QCoro::Task<bool> lockAccount(core::state::Container *container)
{
    const auto curtain = container->read(pinCurtainProvider);
    curtain->show();
    container->read(pinSessionProvider)->lock();
    bool locked = true;
    try {
        const auto lockChats = container->read(accounts::lockChatsProvider);
        co_await (*lockChats)();
    } catch (...) {
        locked = false; // the session is locked already; the failure goes no further
    }
    curtain->hide();
    co_return locked;
}

namespace {

// The parameters are taken by value because a coroutine keeps them in its own frame; references
// could dangle while the clearing waits.
QCoro::Task<void> clearScopes(std::shared_ptr<core::KeyValueStore> store, std::string accountId,
    std::optional<PinEnvelopeIdentity> identity, bool preservePin)
{
    PinLocalIndex index(accountId, store);
    co_await index.clear(identity, preservePin);
}

} // namespace

void installPinCleanupSteps(core::state::Container &container)
{
    const auto steps = container.read(core::session::accountCleanupStepsProvider);
    // Has to be called before lockPinSession: once locked there is no session, and the answer is
    // empty. It is empty for another account's session too, so a clean-up does not receive a
    // foreign identity.
    steps->pinIdentity = [container = &container](
                             const std::string &accountId) -> std::optional<PinEnvelopeIdentity> {
        const auto &session = container->read(pinSessionProvider)->session();
        if (!session || session->accountId() != accountId)
            return std::nullopt;
        return session->identity();
    };
    steps->lockPinSession
        = [container = &container] { container->read(pinSessionProvider)->lock(); };
    // The store is looked up when the step runs, not when it is installed.
    steps->clearPinScopes = [container = &container](std::string accountId,
                                std::optional<PinEnvelopeIdentity> identity, bool preservePin) {
        return clearScopes(container->read(pinPreferencesProvider), std::move(accountId),
            std::move(identity), preservePin);
    };
}

} // namespace pin
