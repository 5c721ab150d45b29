/*
 * Carries out a device link on the existing device's side, behind the port the screen model uses.
 * One Session is shared by the callbacks that need state: start() fills it with the account, PIN
 * session, service and keys, polling and approval read it, and release closes it, lets go of its
 * keys and wipes the link secret. start() has to succeed before a poll or an approval. The PIN
 * session or account may change during a wait, so starting and approving repeat checkSource()
 * between their steps and give up with an exception when the source is no longer the same.
 */
#include "existing_link_session.h"

#include "core/encoding/base64.h"
#include "core/network/http_client_provider.h"
#include "core/session/pin_operation_barrier.h"
#include "core/state/async_holder.h"
#include "core/state/container.h"
#include "core/storage/key_value_store.h"
#include "core/storage/key_value_store_provider.h"
#include "features/accounts/application/account_providers.h"
#include "features/devices/application/device_link_service.h"
#include "features/devices/application/devices_providers.h"
#include "features/devices/crypto/device_link_crypto.h"
#include "features/devices/crypto/device_link_key_pair.h"
#include "features/devices/domain/device_link_failure.h"
#include "features/devices/domain/device_link_qr.h"
#include "features/emergency/application/emergency_key_bootstrap.h"
#include "features/emergency/data/emergency_keys_api.h"
#include "features/emergency/data/emergency_private_store.h"
#include "features/emergency/domain/emergency_own_material.h"
#include "features/emergency/domain/emergency_shared_keys.h"
#include "features/history/application/history_providers.h"
#include "features/history/crypto/history_key.h"
#include "features/pin/application/pin_protocol_lease.h"
#include "features/pin/application/pin_providers.h"
#include "features/pin/application/pin_session.h"
#include "features/pin/data/pin_protocol_api.h"

#include <sodium.h>

namespace devices {

namespace {

const char kUnlockSource[] = "Разблокируйте исходное устройство и повторите подключение.";

// What one screen holds: the session and account it started with, and the link's own keys.
struct Session
{
    core::state::Container *container = nullptr;
    bool closed = false;
    std::shared_ptr<pin::PinSession> pinSession;
    std::optional<accounts::StoredAccount> account;
    std::shared_ptr<DeviceLinkService> service;
    std::shared_ptr<DeviceLinkKeyPair> keys;
    std::string linkSecret;
    // Only while an approval runs: the shared emergency keys and their registration with the
    // account's clean-up, which disposes them.
    std::shared_ptr<emergency::EmergencySharedKeys> emergencyKeys;
    std::function<void()> releaseEmergency;
    // Drops the emergency material the moment the PIN session changes, even mid-request.
    std::optional<core::state::Subscription> sessionWatch;
};

void wipe(std::string &text)
{
    // Clearing alone leaves the bytes in memory. sodium_memzero overwrites them in a way the
    // compiler may not drop, and it has to run first, while size() still spans the text.
    sodium_memzero(text.data(), text.size());
    text.clear();
}

void wipe(std::optional<std::string> &text)
{
    if (text)
        wipe(*text);
    text.reset();
}

void dropEmergency(Session &s)
{
    if (s.emergencyKeys)
        s.emergencyKeys->dispose();
    s.emergencyKeys.reset();
    // Emptied before the call, so a release that leads back here finds nothing to repeat; calling
    // this function twice does no harm either.
    if (auto release = std::exchange(s.releaseEmergency, nullptr))
        release();
}

std::shared_ptr<pin::PinSession> currentPinSession(core::state::Container &c)
{
    return c.read(pin::pinSessionProvider)->session();
}

// The screen is there, and the PIN session and account are still the ones it started with.
void checkSource(const Session &s)
{
    const auto account = s.closed ? nullptr : s.container->read(accounts::activeAccountProvider);
    // Sessions are compared by pointer, so a new session object for the same account is refused
    // too, and so is the same account with another device secret.
    const bool current = !s.closed && s.pinSession && s.pinSession->valid() && s.account
        && s.pinSession->accountId() == s.account->id
        && currentPinSession(*s.container) == s.pinSession && account
        && account->deviceSecret == s.account->deviceSecret;
    if (!current)
        throw DeviceLinkFailure(kUnlockSource);
}

// Also the server's view: this device's id and revision, and a protection that matches it.
QCoro::Task<void> requireSource(std::shared_ptr<Session> s)
{
    checkSource(*s);
    const pin::PinProtocolApi api(
        s->container->read(core::httpClientProvider), std::string(s->account->deviceSecret.text()));
    const auto status = co_await api.status();
    checkSource(*s);
    // With a migration pending, the comparison of device id and revision is left out.
    if (status.migrationRequired)
        co_return;
    const std::string deviceId = co_await api.currentDevice();
    checkSource(*s);
    const auto &identity = s->pinSession->identity();
    // Local and server state must agree: a configured protection needs a protected session with a
    // lease, an unconfigured one needs an unprotected session. Identity revision 3 against server
    // revision 4 fails, even if the device id matches.
    const bool matches = identity && identity->deviceId == deviceId
        && identity->revision == status.revision
        && (status.configured ? !s->pinSession->unprotected() && s->pinSession->lease() != nullptr
                              : s->pinSession->unprotected());
    if (!matches)
        throw DeviceLinkFailure("Состояние защиты изменилось. Повторите вход.");
}

QCoro::Task<ExistingLinkStart> start(std::shared_ptr<Session> s)
{
    core::state::Container &c = *s->container;
    const auto account = c.read(accounts::activeAccountProvider);
    if (!account)
        throw DeviceLinkFailure("Аккаунт не открыт.");
    s->account = *account;
    s->pinSession = currentPinSession(c);
    // The session owns this subscription; a shared pointer in its callback would form a cycle and
    // keep both alive.
    const std::weak_ptr<Session> weak = s;
    s->sessionWatch = c.listen<pin::PinSessionController>(
        pin::pinSessionProvider, [weak](std::shared_ptr<pin::PinSessionController> controller) {
            const auto held = weak.lock();
            if (held && (!controller || controller->session() != held->pinSession))
                dropEmergency(*held);
        });
    co_await requireSource(s);

    // The copy keeps the function alive while it runs. An empty one leaves prepared false and
    // stops the link like a failed preparation.
    const auto prepare = *c.read(deviceLinkChatPreparationProvider);
    bool prepared = false;
    if (prepare)
        prepared = co_await prepare();
    if (!prepared)
        throw DeviceLinkFailure(
            "Не удалось перенести состояние чатов. Проверьте соединение и повторите.");
    checkSource(*s);
    const auto crypto = co_await DeviceLinkCrypto::create();
    checkSource(*s);
    s->service = std::make_shared<DeviceLinkService>(c.read(core::httpClientProvider), crypto);
    s->keys = std::make_shared<DeviceLinkKeyPair>(crypto->generate());
    s->linkSecret = crypto->linkSecret();

    const auto service = s->service;
    const auto keys = std::shared_ptr<const DeviceLinkKeyPair>(s->keys);
    const accounts::DeviceSecret secret = s->account->deviceSecret;
    api::LinkStatus status = co_await service->createExistingQr(keys, secret);
    const std::string ownKey = keys->publicKeyText();
    // No new device has joined yet, so there is only the own key to compare.
    DeviceLinkService::requireKeys(status, std::nullopt, ownKey);
    checkSource(*s);
    // The link secret reaches the new device through the QR text; the creation request above is
    // not given it.
    co_return ExistingLinkStart {
        status, ownKey, DeviceLinkQr {status.id, ownKey, s->linkSecret}.value()};
}

// The new device sets a PIN of its own unless this one is unprotected or holds no PIN at all.
bool localPinRequired(const pin::PinSession &session)
{
    return !session.unprotected() && (session.localKey() || session.pinProof() || session.lease());
}

// This device's shared emergency keys, when it holds a private record of its own: the key
// bootstrap in its form that creates nothing publishes its declaration and certificate first.
QCoro::Task<void> openEmergencyKeys(std::shared_ptr<Session> s)
{
    core::state::Container &c = *s->container;
    const auto session = s->pinSession;
    const auto &identity = session->identity();
    // Returning early is no failure: emergencyKeys stays null and the approval goes on without
    // them.
    if (!identity || !session->localKey())
        co_return;
    const auto keychain = c.read(core::secureKeyValueStoreProvider);
    const auto record = co_await keychain->read(
        emergency::EmergencyPrivateStore::storageKey(s->account->id, identity->deviceId));
    checkSource(*s);
    if (!record)
        co_return;
    const auto barrier = c.read(core::session::pinOperationBarrierProvider);
    const std::weak_ptr<Session> weak = s;
    // Turns the throwing check into a yes or no for the helpers it is handed to, and holds the
    // session weakly so they cannot keep it alive.
    const auto current = [weak] {
        const auto held = weak.lock();
        if (!held)
            return false;
        try {
            checkSource(*held);
            return true;
        } catch (...) {
            return false;
        }
    };
    const auto keys = std::make_shared<emergency::EmergencyKeysApi>(
        c.read(core::httpClientProvider), std::string(s->account->deviceSecret.text()), session);
    const auto bootstrap = std::make_shared<emergency::EmergencyKeyBootstrap>(
        keychain, *barrier, session, keys, current);
    // Held back so that close() runs on success and failure alike before the error goes on.
    std::exception_ptr failure;
    try {
        co_await bootstrap->prepare(/*allowCreate=*/false);
    } catch (...) {
        failure = std::current_exception();
    }
    bootstrap->close();
    if (failure)
        std::rethrow_exception(failure);
    checkSource(*s);
    const auto store
        = co_await emergency::EmergencyPrivateStore::open(keychain, *barrier, session, current);
    try {
        checkSource(*s);
        // A slot shared by this frame and the callback: the callback returns no value, so the keys
        // come out through it.
        auto shared = std::make_shared<std::shared_ptr<emergency::EmergencySharedKeys>>();
        // Named before the wait: g++ 12 releases the captures of a lambda written inside a
        // co_await once too often.
        std::function<QCoro::Task<void>(emergency::EmergencyPrivateStore::MaterialPtr)> take =
            [shared](emergency::EmergencyPrivateStore::MaterialPtr material) -> QCoro::Task<void> {
            *shared = emergency::EmergencySharedKeys::fromOwn(*material);
            co_return;
        };
        auto taking = store->withMaterial(std::move(take));
        co_await std::move(taking);
        s->emergencyKeys = *shared;
        // The weak pointer lets this clean-up run even after the session is gone, when it has
        // nothing left to do.
        s->releaseEmergency = barrier->own(s->account->id, [weak]() -> QCoro::Task<void> {
            if (const auto held = weak.lock())
                dropEmergency(*held);
            co_return;
        });
    } catch (...) {
        store->close();
        throw;
    }
    store->close();
    // A PIN session change before the keys were stored had nothing to drop; this check throws
    // then, and approve() disposes them.
    checkSource(*s);
}

QCoro::Task<api::LinkStatus> approve(
    std::shared_ptr<Session> s, api::LinkStatus status, std::string newKey)
{
    // The checks made at the start may be long out of date: the user compares codes in between.
    co_await requireSource(s);
    const auto session = s->pinSession;
    // Copies for the headers, as text only for as long as the request needs them.
    std::optional<std::string> grant;
    std::optional<std::string> proof;
    // An absent lease or an empty grant leaves the optional unset rather than holding an empty
    // text.
    if (session->lease() && !session->lease()->grant().empty())
        grant = core::base64::encode(session->lease()->grant().view());
    if (session->pinProof())
        proof = core::base64::encode(session->pinProof()->view());
    // Caught, not passed on at once: the wipes and dropEmergency() below have to run whatever
    // happened.
    std::exception_ptr failure;
    api::LinkStatus approved;
    try {
        const auto historyKey
            = co_await core::state::settledValue(*s->container, history::historyKeyProvider);
        checkSource(*s);
        co_await openEmergencyKeys(s);
        LinkApproval approval {std::move(status), s->keys, std::move(newKey), s->linkSecret,
            *s->account, historyKey, s->emergencyKeys, grant, proof, localPinRequired(*session)};
        const auto service = s->service;
        approved = co_await service->approve(std::move(approval));
        // The server may have accepted by now, yet a source that changed during the request still
        // ends in an exception.
        checkSource(*s);
    } catch (...) {
        failure = std::current_exception();
    }
    wipe(grant);
    wipe(proof);
    // The emergency material lives for one approval only.
    dropEmergency(*s);
    if (failure)
        std::rethrow_exception(failure);
    co_return approved;
}

} // namespace

ExistingLinkPort existingLinkPort(core::state::Container &container)
{
    auto s = std::make_shared<Session>();
    s->container = &container;
    ExistingLinkPort port;
    port.start = [s] { return start(s); };
    port.poll = [s](std::string linkId) -> QCoro::Task<api::LinkStatus> {
        // Needs a successful start(): before it, service and account are unset. Both service and
        // secret are copied to the frame, so nothing is read from the session after the wait.
        const auto service = s->service;
        const accounts::DeviceSecret secret = s->account->deviceSecret;
        LinkCredential credential = LinkCredential::device(secret);
        auto status = co_await service->poll(std::move(linkId), std::move(credential));
        co_return status;
    };
    port.requireKeys = [](const api::LinkStatus &status, const std::optional<std::string> &newKey,
                           const std::string &ownKey) {
        DeviceLinkService::requireKeys(status, newKey, ownKey);
    };
    port.approve = [s](api::LinkStatus status, std::string newKey) {
        return approve(s, std::move(status), std::move(newKey));
    };
    port.cancel = [s](std::string linkId) -> QCoro::Task<void> {
        // The model's destructor starts this without awaiting it and then destroys the closure
        // holding s; the frame therefore takes its own service and secret before the wait. Without
        // a service or an account there is no link to withdraw.
        const auto service = s->service;
        if (!service || !s->account)
            co_return;
        const accounts::DeviceSecret secret = s->account->deviceSecret;
        LinkCredential credential = LinkCredential::device(secret);
        co_await service->cancel(std::move(linkId), std::move(credential));
    };
    port.safetyCode
        = [](const std::string &linkId, const std::string &newKey, const std::string &ownKey) {
              return QString::fromStdString(
                  DeviceLinkCrypto::instance()->safetyCode(linkId, newKey, ownKey));
          };
    // A devices screen watching this provider loads its list again on the reset.
    port.devicesChanged = [c = &container] { c->invalidate(devicesProvider); };
    port.release = [s] {
        // Set first: an approval still waiting fails at its next checkSource() instead of going
        // on.
        s->closed = true;
        s->sessionWatch.reset();
        dropEmergency(*s);
        if (s->keys)
            s->keys->release();
        wipe(s->linkSecret);
    };
    return port;
}

} // namespace devices
