#pragma once

// The keychain record of an account's pairwise call keys, one entry per peer. The keychain stays
// readable while the PIN lock is on, which is what lets a call ring then. Every operation runs
// behind the one before it, across all accounts and peers.

#include "core/crypto/secret_bytes.h"
#include "core/storage/key_value_store.h"
#include "features/chats/data/serial_gate.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <set>
#include <string>
#include <vector>

namespace calls {

struct CallKeyMaterial
{
    core::SecretBytes identity; // the pairwise identity key pair, serialized
    std::string certificate;
    std::vector<std::uint8_t> remote; // the peer's chat identity key when prepared
    bool verified = false;

    void dispose() { identity.clear(); }
};

class CallKeyStore : public std::enable_shared_from_this<CallKeyStore>
{
public:
    using Liveness = std::function<bool()>;

    explicit CallKeyStore(std::shared_ptr<core::KeyValueStore> keychain);

    static std::string key(const std::string &accountId);

    QCoro::Task<std::optional<CallKeyMaterial>> load(std::string accountId, std::string peerId);
    // Derives, certifies and stores the peer's entry; writes nothing once `live` answers false.
    QCoro::Task<void> prepare(std::string accountId, std::string peerId,
        core::SecretBytes chatIdentity, std::vector<std::uint8_t> remote, bool verified,
        Liveness live);
    QCoro::Task<void> remove(std::string accountId, std::string peerId);
    QCoro::Task<void> clear(std::string accountId);
    QCoro::Task<std::set<std::string>> peers(std::string accountId);

private:
    std::shared_ptr<core::KeyValueStore> m_keychain;
    chats::SerialGate m_gate;
};

} // namespace calls
