#pragma once

// The controller of pinSessionProvider: at most one PinSession; every unlock passes through
// locked first, so two sessions never coexist and old secrets are zeroed before a new session is
// published.

#include "features/pin/application/pin_session.h"

#include <functional>
#include <memory>

namespace pin {

class PinProtocolApi;
class PinLeaseClock;

class PinSessionController
{
public:
    explicit PinSessionController(std::shared_ptr<PinSession> initial = {});
    ~PinSessionController();

    // Called after every publish (the holder tells its watchers).
    void setPublisher(std::function<void()> publish) { m_publish = std::move(publish); }
    // The clock new leases use; the system clock unless a test puts in its own.
    void setLeaseClock(std::shared_ptr<PinLeaseClock> clock) { m_leaseClock = std::move(clock); }

    const std::shared_ptr<PinSession> &session() const { return m_session; }

    void unlock(const std::string &accountId, const std::optional<core::SecretBytes> &proof,
        const std::optional<core::SecretBytes> &localKey);
    // PinProtocolFailure "cancelled" when the unlock is disposed or no longer current.
    void unlockProtocol(const PinProtocolUnlock &unlock, std::shared_ptr<const PinProtocolApi> api);
    void unlockUnprotected(const PinUnprotectedAccess &access);
    void lock();

private:
    void publish(std::shared_ptr<PinSession> session);

    std::shared_ptr<PinSession> m_session;
    std::function<void()> m_publish;
    std::shared_ptr<PinLeaseClock> m_leaseClock;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace pin
