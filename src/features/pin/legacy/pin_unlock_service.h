#pragma once

// The four-digit PIN of a device that has not moved to the six-digit scheme: its status, unlock,
// set-up, change and removal, over the server's salt and proof and the device's local record.
// Holds no state of its own; it must outlive the operations it runs.

#include "features/pin/application/pin_session.h"
#include "features/pin/legacy/legacy_pin_api.h"
#include "features/pin/legacy/local_pin_store.h"

#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>

namespace core {
class HttpClient;
class KeyValueStore;
} // namespace core

namespace pin {

class PinLegacyHistory;

class PinUnlockService
{
public:
    PinUnlockService(std::shared_ptr<core::HttpClient> client, std::string deviceSecret,
        std::string accountId, std::shared_ptr<core::KeyValueStore> store,
        std::shared_ptr<PinLegacyHistory> history, PinMillisClock clock = {});

    QCoro::Task<PinStatus> status() const;
    // The account PIN is given when the status says it changed elsewhere; it then proves the
    // account to the server in place of the local PIN.
    QCoro::Task<PinUnlockResult> unlock(
        std::string pin, PinStatus status, std::optional<std::string> accountPin) const;
    QCoro::Task<PinUnlockResult> configure(std::string pin) const;
    QCoro::Task<PinUnlockResult> change(
        std::string currentPin, std::string newPin, std::optional<std::string> accountPin) const;
    QCoro::Task<void> remove(std::string currentPin, std::optional<std::string> accountPin) const;

private:
    PinApi api() const { return PinApi(m_client, m_deviceSecret); }
    LocalPinStore local() const { return LocalPinStore(m_accountId, m_store, m_clock); }
    QCoro::Task<void> verify(const std::optional<core::SecretBytes> &proof) const;
    QCoro::Task<void> bindHistory(
        const std::optional<core::SecretBytes> &proof, const core::SecretBytes &localKey) const;

    std::shared_ptr<core::HttpClient> m_client;
    std::string m_deviceSecret;
    std::string m_accountId;
    std::shared_ptr<core::KeyValueStore> m_store;
    std::shared_ptr<PinLegacyHistory> m_history;
    PinMillisClock m_clock;
};

} // namespace pin
