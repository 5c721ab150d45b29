#pragma once

#include "features/emergency/application/emergency_key_bootstrap.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <qcoro/qcorotask.h>
#include <string>

namespace history {
class HistoryKey;
}

namespace emergency {

class EmergencyAccountRestore;
class EmergencyAccountStoreGateway;
class EmergencyAccountSynchronizer;

// The one way the rest of the program readies this device's emergency keys: synchronize when
// both local records exist, restore from the shared store when the account has keys this device
// lacks, then bootstrap and synchronize. One prepare at a time.
class EmergencyOwnSetup : public std::enable_shared_from_this<EmergencyOwnSetup>
{
public:
    using Current = std::function<bool()>;

    EmergencyOwnSetup(std::shared_ptr<core::KeyValueStore> keychain,
        core::session::PinOperationBarrier &barrier, std::shared_ptr<pin::PinSession> session,
        std::shared_ptr<history::HistoryKey> historyKey, std::shared_ptr<EmergencyKeysGateway> keys,
        std::shared_ptr<EmergencyAccountStoreGateway> accountStore, Current current);
    ~EmergencyOwnSetup();
    EmergencyOwnSetup(const EmergencyOwnSetup &) = delete;
    EmergencyOwnSetup &operator=(const EmergencyOwnSetup &) = delete;

    QCoro::Task<EmergencyBootstrapResult> prepare(bool resolvePreparedFirstRoot = false);
    void close();
    bool closed() const { return m_closed; }
    bool current() const;

private:
    void check();
    void forgetSteps();
    QCoro::Task<void> runBody(bool resolve, std::shared_ptr<EmergencyBootstrapResult> out);
    QCoro::Task<void> synchronize();

    std::shared_ptr<core::KeyValueStore> m_keychain;
    core::session::PinOperationBarrier &m_barrier;
    std::shared_ptr<pin::PinSession> m_session;
    std::shared_ptr<history::HistoryKey> m_historyKey;
    std::shared_ptr<EmergencyKeysGateway> m_keys;
    std::shared_ptr<EmergencyAccountStoreGateway> m_accountStore;
    Current m_current;
    std::string m_accountId;
    std::uint64_t m_generation;
    std::function<void()> m_release;
    bool m_closed = false;
    bool m_running = false;

    std::shared_ptr<EmergencyKeyBootstrap> m_bootstrap;
    std::shared_ptr<EmergencyAccountRestore> m_restore;
    std::shared_ptr<EmergencyAccountSynchronizer> m_synchronizer;
};

} // namespace emergency
