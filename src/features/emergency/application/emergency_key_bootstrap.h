#pragma once

#include "features/emergency/domain/emergency_statements.h"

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
namespace pin {
class PinSession;
}

namespace emergency {

class EmergencyKeysGateway;
class EmergencyPrivateStore;
class EmergencyTrustStore;

// This device's declaration as the server confirmed it.
struct EmergencyBootstrapResult
{
    EmergencyIdentityDeclaration declaration;
};

// Creates this device's emergency keys for an account that has none yet, or opens the ones it
// holds, and publishes the identity declaration and the device certificate, creating the trust
// record when it is missing. Keys another device of the account holds are never replaced here:
// that needs a link (linkRequired).
class EmergencyKeyBootstrap : public std::enable_shared_from_this<EmergencyKeyBootstrap>
{
public:
    using Current = std::function<bool()>;

    EmergencyKeyBootstrap(std::shared_ptr<core::KeyValueStore> keychain,
        core::session::PinOperationBarrier &barrier, std::shared_ptr<pin::PinSession> session,
        std::shared_ptr<EmergencyKeysGateway> keys, Current current = {});
    ~EmergencyKeyBootstrap();
    EmergencyKeyBootstrap(const EmergencyKeyBootstrap &) = delete;
    EmergencyKeyBootstrap &operator=(const EmergencyKeyBootstrap &) = delete;

    QCoro::Task<EmergencyBootstrapResult> prepare(bool allowCreate);
    void close();
    bool closed() const { return m_closed; }

    // All seven fields equal.
    static bool same(const EmergencyIdentityDeclaration &a, const EmergencyIdentityDeclaration &b);

private:
    bool current() const;
    void check();
    void closeStores();
    QCoro::Task<void> runQueued(bool allowCreate, std::shared_ptr<EmergencyBootstrapResult> out);
    QCoro::Task<void> runBody(bool allowCreate, std::shared_ptr<EmergencyBootstrapResult> out);

    std::shared_ptr<core::KeyValueStore> m_keychain;
    core::session::PinOperationBarrier &m_barrier;
    std::shared_ptr<pin::PinSession> m_session;
    std::shared_ptr<EmergencyKeysGateway> m_keys;
    Current m_current;
    std::string m_accountId;
    std::uint64_t m_generation;
    std::function<void()> m_release;
    bool m_closed = false;

    std::shared_ptr<EmergencyPrivateStore> m_private;
    std::shared_ptr<EmergencyTrustStore> m_trust;
};

} // namespace emergency
