/*
 * Backs the dialog with the process's network client, preference store, session and legacy
 * history. Each operation looks up what it needs in the container when it is called, and the PIN
 * operations build a fresh service each time. Whatever needs the device secret first compares the
 * active account with the one the dialog was opened for. Opening the session and writing the offer
 * marker need no secret and go by the stored account id alone.
 */
#include "features/pin/presentation/pin_legacy_dialog_wiring.h"

#include "core/network/http_client_provider.h"
#include "core/state/container.h"
#include "core/storage/key_value_store.h"
#include "features/accounts/application/account_providers.h"
#include "features/pin/application/pin_providers.h"
#include "features/pin/data/pin_protocol_api.h"
#include "features/pin/domain/pin_failure.h"
#include "features/pin/legacy/legacy_pin_history.h"
#include "features/pin/legacy/pin_unlock_service.h"
#include "features/pin/presentation/pin_legacy_dialog_model.h"

namespace pin {

namespace {

class LegacyDialogServices final : public PinLegacyDialogBackend
{
public:
    LegacyDialogServices(core::state::Container &container, std::string accountId)
        : m_container(container)
        , m_accountId(std::move(accountId))
    { }

    QCoro::Task<void> requireLegacy() override
    {
        const PinProtocolApi api(m_container.read(core::httpClientProvider), secret());
        const auto status = co_await api.status();
        if (!status.migrationRequired)
            throw PinFailure("Для этого устройства нужна новая форма настройки PIN.");
    }
    QCoro::Task<PinStatus> status() override
    {
        // The local pointer keeps the service alive in the coroutine's frame until the awaited
        // call has finished; the three operations below rely on the same.
        const auto unlock = service();
        auto status = co_await unlock->status();
        co_return status;
    }
    QCoro::Task<PinUnlockResult> configure(std::string pin) override
    {
        const auto unlock = service();
        auto result = co_await unlock->configure(std::move(pin));
        co_return result;
    }
    QCoro::Task<PinUnlockResult> change(
        std::string currentPin, std::string newPin, std::optional<std::string> accountPin) override
    {
        const auto unlock = service();
        auto result = co_await unlock->change(
            std::move(currentPin), std::move(newPin), std::move(accountPin));
        co_return result;
    }
    QCoro::Task<void> remove(std::string currentPin, std::optional<std::string> accountPin) override
    {
        const auto unlock = service();
        co_await unlock->remove(std::move(currentPin), std::move(accountPin));
    }
    void openSession(
        std::optional<core::SecretBytes> proof, std::optional<core::SecretBytes> localKey) override
    {
        m_container.read(pinSessionProvider)->unlock(m_accountId, proof, localKey);
    }
    QCoro::Task<void> setOfferDismissed(bool dismissed) override
    {
        const auto store = m_container.read(pinPreferencesProvider);
        // Taking the dismissal back deletes the key instead of storing another value, so no entry
        // is left for the account.
        if (dismissed)
            co_await store->write(pinOfferDismissedKey(m_accountId), "1");
        else
            co_await store->remove(pinOfferDismissedKey(m_accountId));
    }

private:
    std::string secret() const
    {
        const auto account = m_container.read(accounts::activeAccountProvider);
        // The active account can change while the dialog is open; without this test the PIN would
        // be changed with another account's device secret. The exception surfaces at the caller's
        // co_await, and after a save the dialog shows its text.
        if (!account || account->id != m_accountId)
            throw PinFailure("Не удалось сохранить PIN. Повторите попытку.");
        return std::string(account->deviceSecret.text());
    }
    std::shared_ptr<PinUnlockService> service() const
    {
        const auto store = m_container.read(pinPreferencesProvider);
        const auto history = m_container.read(pinLegacyHistoryProvider);
        // Taken before the history is made, so a wrong account throws before anything is built
        // with it.
        const auto deviceSecret = secret();
        std::shared_ptr<PinLegacyHistory> legacyHistory;
        // The provider may hold no factory, or an empty one; in both cases the service gets a null
        // history.
        if (history && *history)
            legacyHistory = (*history)(m_accountId, deviceSecret, store);
        return std::make_shared<PinUnlockService>(m_container.read(core::httpClientProvider),
            deviceSecret, m_accountId, store, std::move(legacyHistory));
    }

    core::state::Container &m_container;
    std::string m_accountId;
};

} // namespace

std::shared_ptr<PinLegacyDialogBackend> makePinLegacyDialogBackend(
    core::state::Container &container, std::string accountId)
{
    return std::make_shared<LegacyDialogServices>(container, std::move(accountId));
}

} // namespace pin
