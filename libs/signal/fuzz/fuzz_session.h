// A fixed, established session for fuzz targets that push outside bytes through decryption.
#pragma once

#include <sigproto/in_memory_store.h>
#include <sigproto/session.h>

namespace sigproto::fuzz {

struct Fixture
{
    ProtocolAddress alice {"9d0652a3-dcc3-4d11-975f-74d61598733f", 1};
    ProtocolAddress bob {"796abedb-ca4e-4f18-8803-1fde5b921f9f", 1};
    SeededRng rng {7};
    InMemorySignalStore bob_store {IdentityKeyPair::generate(rng), 2};
    InMemorySignalStore alice_store {IdentityKeyPair::generate(rng), 1};

    Fixture()
    {
        const Timestamp now {1'760'000'000'000};
        const auto identity = bob_store.identity_key_pair();
        const auto signed_pair = KeyPair::generate(rng);
        const auto one_time = KeyPair::generate(rng);
        const auto kyber = KyberPreKeyRecord::generate(KyberPreKeyId {1}, now, identity, rng);
        const auto signature = identity.sign(signed_pair.public_key.serialize(), rng);
        bob_store.store_signed_pre_key(
            SignedPreKeyRecord(SignedPreKeyId {1}, now, signed_pair, signature));
        bob_store.store_pre_key(PreKeyRecord(PreKeyId {1}, one_time));
        bob_store.store_kyber_pre_key(kyber);
        process_prekey_bundle({.registration_id = 2,
                                  .device_id = 1,
                                  .pre_key_id = PreKeyId {1},
                                  .pre_key = one_time.public_key,
                                  .signed_pre_key_id = SignedPreKeyId {1},
                                  .signed_pre_key = signed_pair.public_key,
                                  .signed_pre_key_signature = signature,
                                  .identity_key = identity.public_key(),
                                  .kyber_pre_key_id = KyberPreKeyId {1},
                                  .kyber_pre_key = kyber.public_key(),
                                  .kyber_pre_key_signature = kyber.signature()},
            bob, alice, alice_store, alice_store, now, rng);
    }
};

} // namespace sigproto::fuzz
