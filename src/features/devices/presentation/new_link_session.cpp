/*
 * Fills a NewLinkPort with functions that share one Session, through which the steps pass keys,
 * secrets and unfinished work to each other. start() makes the keys and creates or joins the link,
 * and must succeed before poll or finish, which use the crypto, service and keys it sets. finish()
 * opens the approved payload, completes the link, has the user choose a protection, stores the
 * account and unlocks the PIN session. release() marks the session closed and drops what it still
 * holds; start() and finish() test that mark around their waits and give up.
 */
#include "new_link_session.h"

#include "core/diagnostics/global_diagnostics.h"
#include "core/network/http_client_provider.h"
#include "core/state/container.h"
#include "features/accounts/application/account_providers.h"
#include "features/accounts/data/account_store.h"
#include "features/devices/application/device_link_enrollment.h"
#include "features/devices/application/device_link_service.h"
#include "features/devices/application/devices_providers.h"
#include "features/devices/crypto/device_link_crypto.h"
#include "features/devices/crypto/device_link_key_pair.h"
#include "features/devices/domain/device_link_failure.h"
#include "features/devices/domain/device_link_qr.h"
#include "features/devices/domain/linked_account_payload.h"
#include "features/pin/application/pin_providers.h"
#include "features/pin/application/pin_session_controller.h"
#include "features/pin/data/pin_protocol_api.h"

namespace devices {

namespace {

// What one screen holds. The identity, the opened payload and the enrollment outlive a failed
// finish, so that a retry completes the link with the same device secret.
struct Session
{
    // Not owned: the container must outlive each step that still uses it.
    core::state::Container *container = nullptr;
    bool closed = false;
    std::shared_ptr<DeviceLinkCrypto> crypto;
    std::shared_ptr<DeviceLinkService> service;
    std::shared_ptr<DeviceLinkKeyPair> keys;
    std::string linkSecret;
    // Known from the scanned code; else the one the screen pinned from the polls.
    std::optional<std::string> existingKey;
    std::optional<NewDeviceIdentity> identity;
    std::shared_ptr<LinkedAccountPayload> payload;
    std::shared_ptr<DeviceLinkEnrollment> enrollment;
    // What the protection dialog got, until the finish takes it.
    DeviceLinkEnrollment::AccessPtr access;
};

// The pointer is taken out before dispose(), so a second call finds null and does nothing. The two
// functions below work the same way.
void dropAccess(Session &s)
{
    if (auto access = std::exchange(s.access, nullptr))
        access->dispose();
}

void dropEnrollment(Session &s)
{
    dropAccess(s);
    if (auto enrollment = std::exchange(s.enrollment, nullptr))
        enrollment->cancel();
}

void dropPayload(Session &s)
{
    if (auto payload = std::exchange(s.payload, nullptr))
        payload->dispose();
}

void requireOpen(const Session &s)
{
    if (s.closed)
        throw DeviceLinkFailure("Подключение отменено.");
}

// The session is taken by value, so the coroutine frame keeps it alive across the waits even when
// the port is already gone.
QCoro::Task<NewLinkOpened> start(
    std::shared_ptr<Session> s, std::string name, std::optional<std::string> scanned)
{
    // A code that is not a link's sends nothing.
    std::optional<DeviceLinkQr> qr;
    if (scanned)
        qr = DeviceLinkQr::parse(*scanned);
    auto crypto = co_await DeviceLinkCrypto::create();
    // release() can run while the crypto is being created; stopping here means no keys are made
    // and no request is sent.
    requireOpen(*s);
    s->crypto = crypto;
    s->service = std::make_shared<DeviceLinkService>(s->container->read(core::httpClientProvider),
        std::shared_ptr<const DeviceLinkCrypto>(crypto));
    s->keys = std::make_shared<DeviceLinkKeyPair>(crypto->generate());
    const auto service = s->service;
    const auto keys = std::shared_ptr<const DeviceLinkKeyPair>(s->keys);
    const std::string ownKey = keys->publicKeyText();
    NewLinkOpened opened;
    opened.ownKey = ownKey;
    if (qr) {
        // After a scan, the secret and the other device's key both come from the code. In the
        // other branch this device makes the secret, and the key is learned later from the polls.
        s->linkSecret = qr->secret;
        s->existingKey = qr->publicKey;
        DeviceLinkQr scannedQr = *qr;
        OpenedLink link = co_await service->join(std::move(scannedQr), keys, std::move(name));
        opened.status = std::move(link.link);
        opened.pollSecret = std::move(link.pollSecret);
        opened.existingKey = s->existingKey;
    } else {
        s->linkSecret = crypto->linkSecret();
        OpenedLink link = co_await service->createNewQr(keys, std::move(name));
        opened.status = std::move(link.link);
        opened.pollSecret = std::move(link.pollSecret);
        // Built after the request because the code needs the link's id. The secret was not passed
        // to createNewQr(); it goes into this text.
        opened.qrText = DeviceLinkQr {opened.status.id, ownKey, s->linkSecret}.value();
    }
    // A release() during the request has wiped s->linkSecret, so the text built above would lack
    // the secret; the throw keeps it from the screen.
    requireOpen(*s);
    DeviceLinkService::requireKeys(opened.status, ownKey, opened.existingKey);
    co_return opened;
}

PinSetupPort setupPort(std::shared_ptr<Session> s, std::shared_ptr<DeviceLinkEnrollment> e)
{
    // The access stays with the session for the finish; the dialog only learns it was kept.
    const auto keep = [s](DeviceLinkEnrollment::AccessPtr access) {
        // An access that arrives after the screen closed, or is no longer current, is disposed
        // here because nothing else would own it. The dialog then gets false.
        if (s->closed || !access || !access->current()) {
            if (access)
                access->dispose();
            return false;
        }
        // A second choice replaces the first, so the access kept earlier is disposed before its
        // pointer is overwritten.
        dropAccess(*s);
        s->access = std::move(access);
        return true;
    };
    PinSetupPort port;
    port.status = [e] { return e->status(); };
    port.pinStarted = [e] { return e->pinStarted(); };
    port.pendingUnprotected = [e] { return e->pendingUnprotected(); };
    port.withPin = [e, keep](std::string pin) -> QCoro::Task<bool> {
        // Captures live in the lambda object, not in the coroutine frame. If the dialog and its
        // port go during the wait, only these local copies are still valid afterwards; withoutPin
        // needs them for the same reason.
        const auto enrollment = e;
        const auto keeper = keep;
        auto access = co_await enrollment->withPin(std::move(pin));
        co_return keeper(std::move(access));
    };
    port.withoutPin = [e, keep]() -> QCoro::Task<bool> {
        const auto enrollment = e;
        const auto keeper = keep;
        auto access = co_await enrollment->withoutPin();
        co_return keeper(std::move(access));
    };
    port.cancel = [e] { e->cancel(); };
    return port;
}

QCoro::Task<void> persistAccount(
    core::state::Container *container, accounts::StoredAccount account, std::function<void()> check)
{
    // Checked before the container is touched, so an abandoned finish does not write the account.
    // The check after the save keeps the caller from going on once the screen has gone.
    check();
    const auto store = container->read(accounts::accountStoreProvider);
    co_await store->save(std::move(account));
    check();
}

QCoro::Task<void> finish(std::shared_ptr<Session> s, api::LinkStatus approved,
    std::string pollSecret, std::string name, std::function<void()> check, ChooseProtection protect)
{
    requireOpen(*s);
    // Made once and kept for retries, because the payload is decoded with this identity's device
    // secret and complete() must send the same identity.
    if (!s->identity)
        s->identity = NewDeviceIdentity::create();
    if (!s->payload) {
        // The scanned or pinned key wins over the one in the status. The status is used only when
        // the session has none yet, as when the key first appears in the very poll that brings the
        // approval. Without a key or a payload the finish stops.
        const std::string existing
            = s->existingKey ? *s->existingKey : approved.existingPublicKey.value_or("");
        if (existing.empty() || !approved.payload)
            throw DeviceLinkFailure("Сервер изменил ключ подключения. Подключение остановлено.");
        const auto opened
            = s->crypto->open(approved.id, *s->keys, existing, s->linkSecret, *approved.payload);
        s->payload = LinkedAccountPayload::decode(opened, s->identity->deviceSecret);
    }
    // Tested before complete(), so a payload of another protocol version leaves the link
    // uncompleted. The payload is kept, so a retry is refused here again.
    if (s->payload->pinProtocolVersion() != 1)
        throw DeviceLinkFailure(
            "Обновите Vesk на исходном устройстве и начните подключение заново.");

    const auto service = s->service;
    NewDeviceIdentity identity = *s->identity;
    std::string linkId = approved.id;
    co_await service->complete(
        std::move(linkId), std::move(pollSecret), std::move(identity), std::move(name));
    check();

    // A cancelled enrollment is never reused: a retry starts a new one, which finds on the
    // server what the earlier one left.
    if (!s->enrollment || s->enrollment->cancelled())
        s->enrollment = (*s->container->read(deviceLinkEnrollmentProvider))(s->payload);
    const auto enrollment = s->enrollment;
    // Removes an access left by an earlier try; otherwise the test of s->access after the dialog
    // could pass on the old one.
    dropAccess(*s);
    PinSetupPort setup = setupPort(s, enrollment);
    const bool chosen = co_await protect(std::move(setup));
    // Comes before the test of the choice: closing the screen also answers false, and that must be
    // reported as an interruption, not as a missing choice.
    check();
    // Both are needed: the dialog reports completion, while the access itself arrives through the
    // keep function in setupPort(). Dropping the enrollment makes a retry begin a new one.
    if (!chosen || !s->access) {
        dropEnrollment(*s);
        throw DeviceLinkFailure("Выберите защиту этого устройства, чтобы завершить подключение.");
    }

    // Ownership moves into this frame, so a release() during the save cannot dispose the access;
    // it is disposed below on success and failure alike.
    const auto access = std::exchange(s->access, nullptr);
    std::exception_ptr failure;
    try {
        if (!access->current())
            throw DeviceLinkFailure("Подключение отменено.");
        auto *container = s->container;
        // Copied out of the payload, because release() can dispose s->payload while the save
        // waits. The persist function likewise captures copies and not the session.
        const accounts::StoredAccount account = s->payload->account();
        DeviceLinkEnrollment::Persist persist
            = [container, account, check] { return persistAccount(container, account, check); };
        co_await enrollment->save(access, std::move(persist));
        check();
        // The access was current before the save but may have lapsed during the wait, so it is
        // tested again before the PIN session is unlocked.
        if (s->closed || !access->current())
            throw DeviceLinkFailure("Подключение отменено.");
        // The session keeps its own copies of the local key and the grant.
        const auto sessions = container->read(pin::pinSessionProvider);
        // The access must hold one of the two: without an unlock, its unprotected grant is
        // dereferenced directly.
        if (const auto &unlock = access->unlock())
            sessions->unlockProtocol(*unlock, enrollment->protocol());
        else
            sessions->unlockUnprotected(*access->unprotected());
        // Dropped only after the unlock; a failure before this point leaves the payload for a
        // retry.
        dropPayload(*s);
        // The stored account is read again: the root view shows its home.
        container->invalidate(accounts::accountControllerProvider);
        container->read(accounts::accountControllerProvider);
    } catch (...) {
        // Held back so that the access is disposed on this path too before the failure goes on to
        // the caller.
        failure = std::current_exception();
    }
    access->dispose();
    if (failure)
        std::rethrow_exception(failure);
}

// Holds the service for as long as the request runs: the screen is already gone.
QCoro::Task<void> cancelLink(
    std::shared_ptr<DeviceLinkService> service, std::string linkId, std::string pollSecret)
{
    LinkCredential credential = LinkCredential::poll(std::move(pollSecret));
    co_await service->cancel(std::move(linkId), std::move(credential));
}

} // namespace

// The lambdas share the session, which lives until the last of them and the last running step are
// gone. closed is never reset, so a released port cannot be used for another link.
NewLinkPort newLinkPort(core::state::Container &container)
{
    auto s = std::make_shared<Session>();
    s->container = &container;
    NewLinkPort port;
    port.start = [s](std::string name, std::optional<std::string> scanned) {
        return start(s, std::move(name), std::move(scanned));
    };
    port.poll = [s](std::string linkId, std::string pollSecret) -> QCoro::Task<api::LinkStatus> {
        // Held locally, so that after the wait nothing is read through the lambda's captures.
        const auto service = s->service;
        LinkCredential credential = LinkCredential::poll(std::move(pollSecret));
        auto status = co_await service->poll(std::move(linkId), std::move(credential));
        co_return status;
    };
    port.requireKeys = [s](const api::LinkStatus &status, const std::string &ownKey,
                           const std::optional<std::string> &existingKey) {
        DeviceLinkService::requireKeys(status, ownKey, existingKey);
        // Reached only if the check did not throw, and set only once. The key is the one the
        // screen pinned, so it arrives one poll late: if the third poll brings it, the fourth
        // stores it here.
        if (!s->existingKey && existingKey)
            s->existingKey = existingKey;
    };
    port.safetyCode
        = [](const std::string &linkId, const std::string &ownKey, const std::string &existingKey) {
              return QString::fromStdString(
                  DeviceLinkCrypto::instance()->safetyCode(linkId, ownKey, existingKey));
          };
    port.finish = [s](api::LinkStatus approved, std::string pollSecret, std::string name,
                      std::function<void()> check, ChooseProtection protect) {
        return finish(s, std::move(approved), std::move(pollSecret), std::move(name),
            std::move(check), std::move(protect));
    };
    port.hasIdentity = [s] { return s->identity.has_value(); };
    port.forgetIdentity = [s] { s->identity.reset(); };
    port.cancel = [s](std::string linkId, std::string pollSecret) {
        const auto service = s->service;
        // Without a service start() has not sent a request yet, so there is no link to withdraw.
        if (!service)
            return;
        core::detach(cancelLink(service, std::move(linkId), std::move(pollSecret)));
    };
    port.release = [s] {
        // Set before the enrollment is cancelled, so a step that the cancel wakes already finds
        // the session closed.
        s->closed = true;
        dropEnrollment(*s);
        dropPayload(*s);
        // Null when the screen goes before start() has made the pair.
        if (s->keys)
            s->keys->release();
        // Writes over the characters in place; clear() alone would only reset the length and leave
        // them in the buffer.
        s->linkSecret.assign(s->linkSecret.size(), '\0');
        s->linkSecret.clear();
    };
    return port;
}

} // namespace devices
