#pragma once

// The call ids this account has taken up, kept in the keychain for as long as their offers could
// still open, so a restart does not let the server replay an offer that already rang. The chat
// store cannot hold them: it is closed while the PIN lock is on, and calls ring then too.

#include "core/storage/key_value_store.h"
#include "features/calls/crypto/call_crypto.h"
#include "features/chats/data/serial_gate.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <qcoro/qcorotask.h>
#include <string>

namespace calls {

class SeenCallOffers : public std::enable_shared_from_this<SeenCallOffers>
{
public:
    using Clock = CallCrypto::Clock;

    // An offer opens at most this long after it was first seen: its age limit plus the skew
    // that a stamp from the future may have.
    static constexpr std::chrono::seconds kWindow
        = CallCrypto::kDefaultMaxAge + CallCrypto::kMaxClockSkew;
    // Bounds the record against a flood of calls; the ids nearest to expiry go first.
    static constexpr std::size_t kMaxEntries = 256;

    SeenCallOffers(
        std::shared_ptr<core::KeyValueStore> keychain, std::string accountId, Clock clock = {});

    static std::string key(const std::string &accountId);

    // True when the id was not seen within the window and is now remembered; false for a
    // replay and for an id that is no canonical identifier.
    QCoro::Task<bool> remember(std::string callId);
    // For an id that is put back to be taken up later.
    QCoro::Task<void> forget(std::string callId);

private:
    std::shared_ptr<core::KeyValueStore> m_keychain;
    std::string m_accountId;
    Clock m_clock;
    chats::SerialGate m_gate;
};

} // namespace calls
