#pragma once

// The chat service's road to the account's emergency trust store: the frame check of a peer's
// declaration, and the trust store opened on first need for the session the service was built
// with, kept while that session lasts and closed at the service's teardown.

#include "features/chats/application/chat_emergency_trust.h"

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
class EmergencyTrustStore;
}

namespace app {

class EmergencyChatTrust : public std::enable_shared_from_this<EmergencyChatTrust>
{
public:
    EmergencyChatTrust(std::shared_ptr<core::KeyValueStore> keychain,
        core::session::PinOperationBarrier &barrier, std::shared_ptr<pin::PinSession> session,
        std::string accountId, std::function<bool()> alive);

    // What the chat service is given; `changed` runs after a declaration was pinned.
    chats::ChatEmergencyDeclarations declarations(std::function<void()> changed);
    // The trust store of the account and this session's device, none when the session cannot
    // open it (or this device has none yet). Two callers at once get the first one kept.
    QCoro::Task<std::shared_ptr<emergency::EmergencyTrustStore>> open();
    QCoro::Task<void> close();

private:
    bool usable() const;

    std::shared_ptr<core::KeyValueStore> m_keychain;
    core::session::PinOperationBarrier &m_barrier;
    std::shared_ptr<pin::PinSession> m_session;
    std::string m_accountId;
    std::function<bool()> m_alive;
    std::shared_ptr<emergency::EmergencyTrustStore> m_trust;
    bool m_closed = false;
};

} // namespace app
