/*
 * Builds the editor behind the emergency settings screen and the one-off preparation of a panic
 * PIN. Both capture the session and account objects first, and makeEditor joins clients, unlock
 * service and chat sending around them. After a wait the code asks again whether the container
 * still holds the very same objects, and gives up if not. The screen model also listens for such
 * changes and closes itself, while the panic path makes an editor, uses it once and closes it.
 */
#include "emergency_settings_wiring.h"

#include "core/network/http_client_provider.h"
#include "core/session/pin_operation_barrier.h"
#include "core/state/async_holder.h"
#include "core/state/container.h"
#include "core/storage/key_value_store_provider.h"
#include "features/accounts/application/account_providers.h"
#include "features/chats/application/chat_providers.h"
#include "features/chats/application/chat_service.h"
#include "features/contacts/data/contacts_gateway.h"
#include "features/emergency/application/emergency_providers.h"
#include "features/emergency/application/emergency_settings_editor.h"
#include "features/emergency/data/emergency_account_store_api.h"
#include "features/emergency/data/emergency_keys_api.h"
#include "features/emergency/data/emergency_pre_keys_api.h"
#include "features/emergency/data/emergency_settings_api.h"
#include "features/emergency/domain/emergency_settings_failure.h"
#include "features/emergency/presentation/emergency_settings_screen_model.h"
#include "features/emergency/trust/emergency_declaration_frame.h"
#include "features/history/application/history_providers.h"
#include "features/history/crypto/history_key.h"
#include "features/pin/application/pin_history_hooks.h"
#include "features/pin/application/pin_management_hooks.h"
#include "features/pin/application/pin_protocol_lease.h"
#include "features/pin/application/pin_protocol_recovery.h"
#include "features/pin/application/pin_protocol_unlock_service.h"
#include "features/pin/application/pin_providers.h"
#include "features/pin/application/pin_session_controller.h"
#include "features/pin/data/pin_envelope_store.h"
#include "features/pin/data/pin_protocol_api.h"
#include "features/pin/presentation/pin_gate_services.h"

namespace app {
namespace {

using emergency::EmergencySettingsFailure;

class Certificates final : public emergency::EmergencySettingsCertificateResolver
{
public:
    explicit Certificates(std::shared_ptr<emergency::EmergencyKeysApi> keys)
        : m_keys(std::move(keys))
    { }
    QCoro::Task<std::optional<emergency::EmergencyDeviceKeyCertificate>> resolve(
        std::string deviceId, std::int64_t serial) override
    {
        // Held locally so that the key client outlives this resolver if the resolver is dropped
        // during the request.
        const auto keys = m_keys;
        auto step = keys->resolve(std::move(deviceId), serial);
        co_return co_await std::move(step);
    }

private:
    std::shared_ptr<emergency::EmergencyKeysApi> m_keys;
};

// The holders a screen captured; current while the container still holds the very same ones.
struct Captured
{
    // Strong pointers: while they are held no other object can take the same address, so comparing
    // pointers in stillCurrent is reliable.
    std::shared_ptr<pin::PinSession> session;
    std::shared_ptr<accounts::StoredAccount> account;
};

Captured capture(core::state::Container &container)
{
    return {container.read(pin::pinSessionProvider)->session(),
        container.read(accounts::activeAccountProvider)};
}

bool stillCurrent(core::state::Container &container, const Captured &captured)
{
    // A capture made without a session or account is never current, so two nulls cannot pass as a
    // match.
    if (!captured.session || !captured.account || !captured.session->valid())
        return false;
    const auto now = capture(container);
    // Identity is compared, not content. A new unlock of the same account gives a different
    // session object, and a replaced account object with the same id also ends the old screen.
    return now.session == captured.session && now.account == captured.account;
}

QCoro::Task<std::shared_ptr<emergency::EmergencySettingsEditor>> makeEditor(
    core::state::Container *c, Captured captured, std::function<bool()> current)
{
    // Refers to the by-value parameter, which lives in the coroutine's frame, so the reference
    // stays valid over the waits.
    const auto &session = captured.session;
    // current() has to come first: through stillCurrent it rejects a null session or account,
    // which the rest of the condition then uses without a check.
    if (!current() || !session->identity() || session->accountId() != captured.account->id)
        throw EmergencySettingsFailure("Повторите вход на этом устройстве.");
    auto keyStep = core::state::settledValue(*c, history::historyKeyProvider);
    const auto historyKey = co_await std::move(keyStep);
    // The user may lock or switch accounts while the key loads, so the state is tested again
    // before the secret is read.
    if (!current() || !historyKey)
        throw EmergencySettingsFailure("Настройка отменена.");

    const auto http = c->read(core::httpClientProvider);
    const std::string secret(captured.account->deviceSecret.text());
    const auto accountId = captured.account->id;
    const auto deviceId = session->identity()->deviceId;
    // Fixed for the life of the editor; all account-store clients it makes use this generation.
    const auto generation = historyKey->generation();
    const auto protocol = std::make_shared<pin::PinProtocolApi>(http, secret);

    emergency::EmergencySettingsEditor::Parts parts;
    parts.contacts = c->read(contacts::contactsGatewayProvider);
    parts.current = current;
    parts.historyKey = historyKey;
    parts.keychain = c->read(core::secureKeyValueStoreProvider);
    // A plain pointer without ownership: the container has to keep the barrier alive as long as
    // the editor.
    parts.barrier = c->read(core::session::pinOperationBarrierProvider).get();
    parts.session = session;
    // These are factories and not ready clients, because the editor chooses the session each
    // client is bound to. The HTTP client and secret are copied into each, so they do not depend
    // on this frame.
    parts.clients.keys = [http, secret](std::shared_ptr<pin::PinSession> s) {
        return std::make_shared<emergency::EmergencyKeysApi>(http, secret, std::move(s));
    };
    parts.clients.store = [http, secret, generation](std::shared_ptr<pin::PinSession> s) {
        return std::make_shared<emergency::EmergencyAccountStoreApi>(
            http, secret, std::move(s), generation);
    };
    // Publishing pre-keys and asking for readiness carry the PIN grant like the other calls.
    parts.clients.preKeys = [http, secret, accountId](std::shared_ptr<pin::PinSession> s) {
        return std::make_shared<emergency::EmergencyPreKeysApi>(
            http, secret, accountId, std::move(s));
    };
    parts.clients.settings = [http, secret](std::shared_ptr<pin::PinSession> s) {
        return std::make_shared<emergency::EmergencySettingsApi>(http, secret, std::move(s));
    };
    parts.clients.certificates = [http, secret](std::shared_ptr<pin::PinSession> s) {
        return std::make_shared<Certificates>(
            std::make_shared<emergency::EmergencyKeysApi>(http, secret, std::move(s)));
    };

    // The gate's own unlock, alert material included: a panic PIN typed into the confirmation
    // sends a real alert, as the dialog says.
    const auto store = c->read(pin::pinPreferencesProvider);
    // Both of these may be null or hold an empty function, which is why each is tested twice
    // before use.
    const auto opener = c->read(pin::pinHistoryOpenerProvider);
    const auto material = c->read(pin::pinAlertMaterialProvider);
    pin::PinProtocolUnlockService::Parts unlockParts;
    unlockParts.api = protocol;
    unlockParts.native = c->read(pin::pinNativeClientProvider);
    unlockParts.envelopes = std::make_shared<pin::PinEnvelopeStore>(store, accountId, deviceId);
    unlockParts.barrier = c->read(core::session::pinOperationBarrierProvider);
    unlockParts.accountId = accountId;
    unlockParts.deviceId = deviceId;
    unlockParts.clock = &core::UtcTime::now;
    unlockParts.materialBuilder
        = [material, c, accountId, deviceId](pin::PinProtocolAttempt attempt,
              core::SecretBytes localKey) -> QCoro::Task<api::EmergencyMaterial> {
        // With no builder installed the attempt fails, rather than going on without alert
        // material.
        if (!material || !*material)
            throw std::runtime_error("EMERGENCY_BUILD_FAILED");
        // Live while the account that confirms is still the active one.
        std::function<bool()> current = [c, accountId] {
            const auto account = c->read(accounts::activeAccountProvider);
            return account && account->id == accountId;
        };
        // The installed factory gets its own copies of the ids, as this builder can be called
        // again for another attempt.
        auto built = (*material)(accountId, deviceId, std::move(attempt), std::move(localKey),
            std::move(current), &core::UtcTime::now);
        co_return co_await std::move(built);
    };
    // A missing provider value and an empty function both end up as an empty opener, so recovery
    // handles one case only.
    unlockParts.recovery = std::make_shared<pin::PinProtocolRecovery>(
        store, opener && *opener ? *opener : pin::PinHistoryOpener());
    const auto service = pin::PinProtocolUnlockService::make(std::move(unlockParts));
    // unlock and cancelUnlock share one service, so a cancel reaches the unlock that is in
    // progress.
    parts.unlock = [service](core::SecretBytes pin, std::int64_t revision) {
        return service->unlock(std::move(pin), revision);
    };
    parts.cancelUnlock = [service] { service->cancel(); };
    parts.closeGrant = [protocol](pin::PinProtocolAccess access) -> QCoro::Task<void> {
        // The request gets its own copy of the grant, so the access can be disposed of before the
        // wait. The secret held in it does not stay for the length of the network call, or after a
        // failed one.
        auto closing = protocol->close(access.grant.copy());
        access.dispose();
        co_await std::move(closing);
    };
    parts.lease = [protocol](const pin::PinProtocolAccess &access) {
        return pin::PinProtocolLease::make(protocol, access, [] {});
    };
    parts.sendDeclaration
        = [c, current](std::string contactId,
              emergency::EmergencyIdentityDeclaration declaration) -> QCoro::Task<void> {
        // The chat service is looked up at each send, not when the editor is made, because it may
        // have been rebuilt while the screen was open.
        auto serviceStep = core::state::settledValue(*c, chats::chatServiceProvider);
        const auto chats = co_await std::move(serviceStep);
        // Waiting for the service can outlast the session, and a declaration must not go out
        // through the chats of another account.
        if (!current() || !chats)
            throw EmergencySettingsFailure("Настройка отменена.");
        auto frame = emergency::EmergencyDeclarationFrame::encode(declaration);
        auto sending = chats->sendEmergencyDeclaration(
            std::move(contactId), chats::Json::parse(frame.dump()));
        co_await std::move(sending);
    };
    co_return std::make_shared<emergency::EmergencySettingsEditor>(std::move(parts));
}

} // namespace

emergency::EmergencySettingsScreenModel *makeEmergencySettingsModel(
    core::state::Container &container, QObject *owner)
{
    auto *c = &container;
    const auto captured = capture(container);
    const auto current = [c, captured] { return stillCurrent(*c, captured); };
    // True only for a session protected by a PIN. With no session at all it is false, but current
    // is then false too and makeEditor refuses.
    const bool pinRequired = captured.session && !captured.session->unprotected();
    const emergency::EmergencySettingsScreenModel::EditorFactory factory =
        [c, captured,
            current]() -> QCoro::Task<std::shared_ptr<emergency::EmergencySettingsEditorGateway>> {
        // The inner lambda captures nothing and takes its values as parameters, which are copied
        // into the coroutine's frame. The task therefore does not depend on the factory object
        // staying alive. It also turns the editor pointer into the gateway type that the model
        // expects.
        return [](core::state::Container *container, Captured held, std::function<bool()> test)
                   -> QCoro::Task<std::shared_ptr<emergency::EmergencySettingsEditorGateway>> {
            auto making = makeEditor(container, std::move(held), std::move(test));
            std::shared_ptr<emergency::EmergencySettingsEditorGateway> editor
                = co_await std::move(making);
            co_return editor;
        }(c, captured, current);
    };
    auto *model = new emergency::EmergencySettingsScreenModel(factory, current, pinRequired, owner);
    // A lock or an account switch closes the screen and wipes what was typed.
    QPointer<emergency::EmergencySettingsScreenModel> guard(model);
    // A change of either holder leads here, but the screen closes only if the captured pair no
    // longer matches, so an announcement with the same objects is harmless.
    auto leave = [guard, c, captured](auto) {
        if (guard && !stillCurrent(*c, captured))
            guard->close();
    };
    auto sessions = std::make_shared<core::state::Subscription>(
        container.listen<pin::PinSessionController>(pin::pinSessionProvider, leave));
    auto accounts = std::make_shared<core::state::Subscription>(
        container.listen<accounts::StoredAccount>(accounts::activeAccountProvider, leave));
    // A contact who becomes ready shows so while the screen is open.
    auto readiness = std::make_shared<core::state::Subscription>(
        container.listen<emergency::EmergencyReadinessChanges>(
            emergency::emergencyReadinessChangesProvider, [guard](auto) {
                if (guard)
                    guard->readinessChanged();
            }));
    // The connection owns the three subscriptions, so listening lasts exactly as long as the model
    // and needs no member in it.
    QObject::connect(model, &QObject::destroyed, [sessions, accounts, readiness]() mutable {
        sessions.reset();
        accounts.reset();
        readiness.reset();
    });
    return model;
}

namespace {

// A named coroutine, not a lambda: a lambda's captures live in the provider's value, which may be
// rebuilt while the preparation waits.
QCoro::Task<void> preparePanic(core::state::Container *c, std::string accountId,
    core::SecretBytes currentPin, std::function<bool()> dialogCurrent)
{
    // The id comes from the dialog, so an account switch since it opened is caught here. A missing
    // session is caught by makeEditor through current.
    const auto captured = capture(*c);
    if (!captured.account || captured.account->id != accountId)
        throw EmergencySettingsFailure("Повторите вход на этом устройстве.");
    // The dialog's test is optional: an empty function adds no condition, otherwise closing the
    // dialog also stops the preparation.
    const std::function<bool()> current = [c, captured, dialogCurrent] {
        return stillCurrent(*c, captured) && (!dialogCurrent || dialogCurrent());
    };
    auto making = makeEditor(c, captured, current);
    const auto editor = co_await std::move(making);
    // Latin-1 maps each byte to one character, so the text has as many characters as the PIN has
    // bytes: the bytes 0x31 0x32 0x33 0x34 become "1234".
    const auto pin = QString::fromLatin1(
        reinterpret_cast<const char *>(currentPin.data()), qsizetype(currentPin.size()));
    currentPin.clear();
    std::exception_ptr failure;
    try {
        auto preparing = editor->prepareForPanic(pin);
        co_await std::move(preparing);
    } catch (...) {
        // The failure is held back so that the editor is closed on both paths, then thrown on to
        // the dialog.
        failure = std::current_exception();
    }
    editor->close();
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace

void installEmergencyPanicPreparer(core::state::Container &container)
{
    auto *c = &container;
    container.overrideWith(pin::pinPanicPreparerProvider, [c](core::state::Ref &) {
        // The provider's value only starts preparePanic and passes its arguments by move, so a
        // waiting preparation owns all it needs apart from the container, which must outlive it.
        return std::make_shared<pin::PinPanicPreparer>(
            [c](std::string accountId, core::SecretBytes currentPin,
                std::function<bool()> dialogCurrent) {
                return preparePanic(
                    c, std::move(accountId), std::move(currentPin), std::move(dialogCurrent));
            });
    });
}

} // namespace app
