#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <qcoro/qcorotask.h>
#include <string>

namespace core {
class KeyValueStore;
namespace session {
class PinOperationBarrier;
}
} // namespace core
namespace history {
class HistoryKey;
}
namespace pin {
class PinSession;
}

namespace emergency {

class EmergencyAccountStoreGateway;
class EmergencyKeysGateway;
class EmergencyOwnMaterial;
class EmergencyTrustStore;
class VerifiedEmergencyAccountSnapshot;

// Gives a device without its own emergency material (a reinstallation), or one whose prepared
// first root lost against another device's, the account's keys from the shared store: the copy
// opened under the published root must yield the published declaration before anything local is
// written. Its own refusals are EmergencyAccountRestoreFailure; the collaborators' pass through.
class EmergencyAccountRestore : public std::enable_shared_from_this<EmergencyAccountRestore>
{
public:
    using Current = std::function<bool()>;

    EmergencyAccountRestore(std::shared_ptr<core::KeyValueStore> keychain,
        core::session::PinOperationBarrier &barrier, std::shared_ptr<pin::PinSession> session,
        std::shared_ptr<history::HistoryKey> historyKey,
        std::shared_ptr<EmergencyAccountStoreGateway> accountStore,
        std::shared_ptr<EmergencyKeysGateway> keys, Current current, bool resolvePreparedFirstRoot);
    ~EmergencyAccountRestore();
    EmergencyAccountRestore(const EmergencyAccountRestore &) = delete;
    EmergencyAccountRestore &operator=(const EmergencyAccountRestore &) = delete;

    QCoro::Task<void> restore();
    void close();
    bool closed() const { return m_closed; }
    bool current() const;

private:
    void check();
    void disposeOperation();
    QCoro::Task<void> runBody();

    std::shared_ptr<core::KeyValueStore> m_keychain;
    core::session::PinOperationBarrier &m_barrier;
    std::shared_ptr<pin::PinSession> m_session;
    std::shared_ptr<history::HistoryKey> m_historyKey;
    std::shared_ptr<EmergencyAccountStoreGateway> m_accountStore;
    std::shared_ptr<EmergencyKeysGateway> m_keys;
    Current m_current;
    bool m_resolvePreparedFirstRoot;
    std::string m_accountId;
    std::uint64_t m_generation;
    std::function<void()> m_release;
    bool m_closed = false;
    bool m_running = false;

    std::shared_ptr<VerifiedEmergencyAccountSnapshot> m_opened;
    std::shared_ptr<EmergencyOwnMaterial> m_derived;
    std::shared_ptr<EmergencyTrustStore> m_trust;
};

} // namespace emergency
