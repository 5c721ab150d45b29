#pragma once

#include "features/emergency/domain/emergency_statements.h"

#include <functional>
#include <memory>
#include <qcoro/qcorotask.h>
#include <string>
#include <vector>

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
class EmergencyOwnSetup;
class EmergencyPreKeysGateway;
class EmergencyReceiverPool;

// What makes chat peers able to alert this account: its own emergency keys (until set up once),
// a stocked receiver pool, and its identity declaration sent in every chat. Its own failures are
// EmergencyOwnSetupFailure; a peer whose declaration fails does not stop the later ones.
class EmergencyContactPreparation
{
public:
    using Current = std::function<bool()>;
    using PeerLoader = std::function<QCoro::Task<std::vector<std::string>>()>;
    using DeclarationSender
        = std::function<QCoro::Task<void>(std::string peerId, EmergencyIdentityDeclaration)>;

    EmergencyContactPreparation(std::shared_ptr<core::KeyValueStore> keychain,
        core::session::PinOperationBarrier &barrier, std::shared_ptr<pin::PinSession> session,
        std::shared_ptr<history::HistoryKey> historyKey, std::shared_ptr<EmergencyKeysGateway> keys,
        std::shared_ptr<EmergencyAccountStoreGateway> accountStore,
        std::shared_ptr<EmergencyPreKeysGateway> preKeys, Current current, PeerLoader peers,
        DeclarationSender sendDeclaration, std::function<void()> prepared);
    ~EmergencyContactPreparation();
    EmergencyContactPreparation(const EmergencyContactPreparation &) = delete;
    EmergencyContactPreparation &operator=(const EmergencyContactPreparation &) = delete;

    QCoro::Task<void> prepare();
    void close();
    bool closed() const { return *m_closed; }
    bool preparedOnce() const { return m_preparedOnce; }

private:
    bool current() const;
    void check() const;
    QCoro::Task<void> setUpOwnKeys();
    QCoro::Task<void> declare(std::vector<std::string> peers);

    std::shared_ptr<core::KeyValueStore> m_keychain;
    core::session::PinOperationBarrier &m_barrier;
    std::shared_ptr<pin::PinSession> m_session;
    Current m_current;
    PeerLoader m_peers;
    DeclarationSender m_send;
    std::function<void()> m_prepared;
    std::shared_ptr<bool> m_closed = std::make_shared<bool>(false);
    bool m_preparedOnce = false;
    std::shared_ptr<EmergencyOwnSetup> m_ownSetup;
    std::shared_ptr<EmergencyReceiverPool> m_pool;
};

} // namespace emergency
