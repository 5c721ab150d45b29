// Shared pieces of the call-key tests: chat identities as the chat engine holds them, and a
// gateway that keeps published certificates in memory.
#pragma once

#include "core/crypto/secret_bytes.h"
#include "features/calls/keys/call_keys_api.h"

#include <map>
#include <sigproto/keys.h>
#include <string>
#include <vector>

namespace calls::test {

struct ChatIdentity
{
    std::vector<std::uint8_t> pair;
    std::vector<std::uint8_t> publicKey;

    static ChatIdentity make()
    {
        sigproto::SystemRng rng;
        const auto identity = sigproto::IdentityKeyPair::generate(rng);
        const auto serialized = identity.serialize();
        return {{serialized.view().begin(), serialized.view().end()},
            identity.public_key().serialize()};
    }
    core::SecretBytes secret() const { return core::SecretBytes(pair); }
};

class MemoryCallKeys final : public CallKeysGateway
{
public:
    QCoro::Task<void> publish(std::string peerId, std::string certificate) override
    {
        published.push_back(peerId);
        certificates[peerId] = certificate;
        co_return;
    }
    QCoro::Task<std::optional<std::string>> get(std::string peerId) override
    {
        const auto found = theirs.find(peerId);
        co_return found == theirs.end() ? std::nullopt : std::optional(found->second);
    }

    std::vector<std::string> published;
    std::map<std::string, std::string> certificates; // own, by peer
    std::map<std::string, std::string> theirs; // what peers published for this account
};

} // namespace calls::test
