// Two parties with in-memory stores and published pre-keys, for session tests.
#pragma once

#include <sigproto/in_memory_store.h>
#include <sigproto/session.h>
#include <string>

namespace sigproto::test {

inline constexpr Timestamp kNow {1'760'000'000'000};

// One end of a conversation: an address on device 1, a store and a seeded generator, so a test
// repeats with the same keys.
struct Party
{
    Party(std::string name, std::uint32_t registration_id, std::uint64_t seed)
        : rng(seed)
        , address(std::move(name), 1)
        , store(IdentityKeyPair::generate(rng), registration_id)
    { }

    // Publishes fresh pre-keys with the given id and returns the bundle for them.
    PreKeyBundle publish(std::uint32_t id, bool with_one_time = true)
    {
        return store.publish_pre_keys(id, kNow, rng, with_one_time);
    }

    void start_session(const Party &peer, const PreKeyBundle &bundle, Timestamp now = kNow)
    {
        // The one store is passed twice because it serves as both session store and identity
        // store.
        process_prekey_bundle(bundle, peer.address, address, store, store, now, rng);
    }

    CiphertextMessage send(const Party &peer, const std::string &text, Timestamp now = kNow)
    {
        return encrypt(as_view(text), peer.address, address, store, store, now, rng);
    }

    std::string receive(const Party &peer, const CiphertextMessage &message)
    {
        // Errors from decrypt pass through to the caller, which lets tests check their codes.
        const auto plain = decrypt(message, peer.address, address, stores(), rng);
        return std::string(plain.view().begin(), plain.view().end());
    }

    PreKeyStores stores() { return {store, store, store, store, store}; }

    // The view does not own its bytes, so text must outlive it.
    static ByteView as_view(const std::string &text)
    {
        return {reinterpret_cast<const std::uint8_t *>(text.data()), text.size()};
    }

    // Must stay declared ahead of store: members are initialized in declaration order, and the
    // store's identity is generated from rng.
    SeededRng rng;
    ProtocolAddress address;
    InMemorySignalStore store;
};

} // namespace sigproto::test
