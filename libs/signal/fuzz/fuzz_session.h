// A fixed session for fuzz targets that push outside bytes through decryption: set up and answered
// both ways, so that Whisper messages from Alice reach Bob's ratchet, and Bob still holds unused
// pre-keys (id 2) for a PreKey message that opens a new session. Every draw comes from one seeded
// source, so the seed corpus made by make_seeds.cpp decrypts under it.
#pragma once

#include <optional>
#include <sigproto/in_memory_store.h>
#include <sigproto/session.h>

namespace sigproto::fuzz {

inline constexpr Timestamp kNow {1'760'000'000'000};

struct Fixture
{
    ProtocolAddress alice {"9d0652a3-dcc3-4d11-975f-74d61598733f", 1};
    ProtocolAddress bob {"796abedb-ca4e-4f18-8803-1fde5b921f9f", 1};
    SeededRng rng {7};
    InMemorySignalStore bob_store {IdentityKeyPair::generate(rng), 2};
    InMemorySignalStore alice_store {IdentityKeyPair::generate(rng), 1};
    std::optional<PreKeyBundle> spare_bundle;

    Fixture()
    {
        process_prekey_bundle(bob_store.publish_pre_keys(1, kNow, rng), bob, alice, alice_store,
            alice_store, kNow, rng);
        spare_bundle = bob_store.publish_pre_keys(2, kNow, rng);
        const Bytes hello = {'h', 'i'};
        const auto first = encrypt(hello, bob, alice, alice_store, alice_store, kNow, rng);
        (void)decrypt(first, alice, bob, bob_stores(), rng);
        const auto reply = encrypt(hello, alice, bob, bob_store, bob_store, kNow, rng);
        (void)decrypt(reply, bob, alice,
            {alice_store, alice_store, alice_store, alice_store, alice_store}, rng);
    }

    PreKeyStores bob_stores() { return {bob_store, bob_store, bob_store, bob_store, bob_store}; }
};

} // namespace sigproto::fuzz
