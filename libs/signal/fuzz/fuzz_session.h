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
        process_prekey_bundle(bob_store.publish_pre_keys(1, now, rng), bob, alice, alice_store,
            alice_store, now, rng);
    }
};

} // namespace sigproto::fuzz
