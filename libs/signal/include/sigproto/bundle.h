// What a peer publishes so that others can open a session with it. The Kyber part is mandatory;
// the one-time pre-key is not. A bundle has no byte form of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <sigproto/bytes.h>
#include <sigproto/ids.h>
#include <sigproto/kem.h>
#include <sigproto/keys.h>

namespace sigproto {

struct PreKeyBundle
{
    std::uint32_t registration_id = 0;
    std::uint32_t device_id = 1;
    std::optional<PreKeyId> pre_key_id;
    std::optional<PublicKey> pre_key;
    SignedPreKeyId signed_pre_key_id;
    PublicKey signed_pre_key;
    Bytes signed_pre_key_signature;
    IdentityKey identity_key;
    KyberPreKeyId kyber_pre_key_id;
    KemPublicKey kyber_pre_key;
    Bytes kyber_pre_key_signature;
};

} // namespace sigproto
