#pragma once

// The active account's coordinator of pairwise call keys: prepares and publishes a peer's entry
// once per state of the chat keys in this process, hands out the keys for an outgoing or a
// wrapped incoming offer, and forgets a peer so that no preparation still running for it writes
// or publishes afterwards.

#include "core/crypto/secret_bytes.h"
#include "features/calls/keys/call_key_store.h"
#include "features/calls/keys/call_keys_api.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <set>
#include <string>
#include <vector>

namespace calls {

struct OutgoingCallKeys
{
    std::string certificate; // own certificate, to wrap the offer with
    core::SecretBytes identity; // own pairwise identity key pair; the caller wipes it
    std::vector<std::uint8_t> remote; // the peer's pairwise public key
    bool verified = false;
};

struct IncomingCallKeys
{
    core::SecretBytes identity;
    std::vector<std::uint8_t> remote;
    bool verified = false;
};

class BackgroundCallKeys : public std::enable_shared_from_this<BackgroundCallKeys>
{
public:
    using Current = std::function<bool()>;

    BackgroundCallKeys(std::string accountId, std::shared_ptr<CallKeyStore> store,
        std::shared_ptr<CallKeysGateway> api);

    const std::string &accountId() const { return m_accountId; }

    QCoro::Task<void> prepare(std::string peerId, core::SecretBytes chatIdentity,
        std::vector<std::uint8_t> remote, bool verified, Current current);
    QCoro::Task<std::optional<OutgoingCallKeys>> outgoing(std::string peerId);
    // For a wrapped offer: works from the keychain alone, so also while the PIN lock is on.
    QCoro::Task<std::optional<IncomingCallKeys>> incoming(
        std::string peerId, std::string certificate);
    QCoro::Task<void> forget(std::string peerId);
    QCoro::Task<void> retain(std::set<std::string> keep);

private:
    std::uint64_t generation(const std::string &peerId) const;

    std::string m_accountId;
    std::shared_ptr<CallKeyStore> m_store;
    std::shared_ptr<CallKeysGateway> m_api;
    std::map<std::string, std::string> m_fingerprints;
    std::map<std::string, std::uint64_t> m_generations;
};

} // namespace calls
