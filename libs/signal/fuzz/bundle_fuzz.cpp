// Fuzzes session building from a pre-key bundle made of outside bytes: the input is cut into the
// bundle's keys and signatures (with their ids), then processed as an initiator would.
#include <optional>
#include <sigproto/errors.h>
#include <sigproto/in_memory_store.h>
#include <sigproto/session.h>

using namespace sigproto;

namespace {

// Reads the fuzz input front to back. Running out is not an error: pieces come back short or
// empty, and the key parsers decide what to do with them.
struct Cursor
{
    ByteView rest;
    // Length-prefixed piece: one length byte, scaled so that Kyber-sized pieces are reachable.
    ByteView piece()
    {
        if (rest.empty())
            return {};
        std::size_t n = rest[0];
        // Lengths 0 to 199 stand for themselves; 200 becomes 1569 and 255 becomes 1624.
        n = n >= 200 ? 1569 + (n - 200) : n;
        rest = rest.subspan(1);
        // Clamped after the length byte is dropped, so first() and subspan() stay within the
        // remaining bytes.
        n = std::min(n, rest.size());
        const auto out = rest.first(n);
        rest = rest.subspan(n);
        return out;
    }
    std::uint32_t number()
    {
        // Big-endian over at most four bytes: {0x01, 0x02} gives 258 and an empty piece gives 0.
        // Bytes past the fourth are consumed but ignored.
        const auto p = piece();
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < p.size() && i < 4; ++i)
            v = v << 8 | p[i];
        return v;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static SeededRng rng(5);
    static const IdentityKeyPair identity = IdentityKeyPair::generate(rng);
    Cursor in {ByteView(data, size)};
    try {
        const std::uint32_t registration = in.number();
        const auto one_time = in.piece();
        std::optional<PublicKey> pre_key;
        // An empty piece means a bundle without a one-time key; a non-empty one that fails to
        // parse throws and ends this input.
        if (!one_time.empty())
            pre_key = PublicKey::deserialize(one_time);
        const auto signed_key = PublicKey::deserialize(in.piece());
        const auto signed_sig = in.piece();
        const auto identity_key = PublicKey::deserialize(in.piece());
        const auto kyber = KemPublicKey::deserialize(in.piece());
        const auto kyber_sig = in.piece();
        // Braced initialisers are evaluated in order, so the signed pre-key id and then the Kyber
        // id are read from the input after the Kyber signature. Reordering the reads changes what
        // existing corpus entries mean.
        const PreKeyBundle bundle {.registration_id = registration,
            .device_id = 1,
            .pre_key_id = pre_key ? std::optional(PreKeyId {1}) : std::nullopt,
            .pre_key = pre_key,
            .signed_pre_key_id = SignedPreKeyId {in.number()},
            .signed_pre_key = signed_key,
            .signed_pre_key_signature = Bytes(signed_sig.begin(), signed_sig.end()),
            .identity_key = identity_key,
            .kyber_pre_key_id = KyberPreKeyId {in.number()},
            .kyber_pre_key = kyber,
            .kyber_pre_key_signature = Bytes(kyber_sig.begin(), kyber_sig.end())};
        // A new store for each input, so no session carries over to the next one. Encryption is
        // reached only if the bundle was accepted.
        InMemorySignalStore store(identity, 1);
        const ProtocolAddress remote("796abedb-ca4e-4f18-8803-1fde5b921f9f", 1), local("local", 1);
        process_prekey_bundle(
            bundle, remote, local, store, store, Timestamp {1'760'000'000'000}, rng);
        (void)encrypt(
            Bytes {1, 2, 3}, remote, local, store, store, Timestamp {1'760'000'000'000}, rng);
    } catch (const Error &) { }
    // Rejection with Error is an expected outcome; any other exception type escapes and counts as
    // a crash.
    return 0;
}
