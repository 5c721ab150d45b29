// The fuzz targets start from seeds that reach what they claim to fuzz: the decryption seeds open
// under the fuzz fixture's session, the KEM seeds are well-formed. Stale seeds would leave the
// fuzzers stuck at "session not found" or at the length checks.
#include "fuzz_session.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sigproto/kem.h>

namespace sigproto {
namespace {

Bytes seed(const std::string &name)
{
    std::ifstream in(std::filesystem::path(SIGPROTO_FUZZ_CORPUS_DIR) / name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

TEST(FuzzSeeds, DecryptionSeedsOpenUnderTheFixture)
{
    fuzz::Fixture fixture;
    const struct
    {
        const char *name;
        std::uint8_t road;
        CiphertextMessageType type;
    } cases[] = {{"message/whisper-decrypt", 3, CiphertextMessageType::Whisper},
        {"message/prekey-decrypt", 2, CiphertextMessageType::PreKey}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes bytes = seed(c.name);
        ASSERT_GT(bytes.size(), 1u);
        EXPECT_EQ(bytes[0] % 4, c.road);
        InMemorySignalStore store = fixture.bob_store;
        SeededRng rng(1);
        const auto plain = decrypt({c.type, Bytes(bytes.begin() + 1, bytes.end())}, fixture.alice,
            fixture.bob, {store, store, store, store, store}, rng);
        EXPECT_EQ(plain.size(), 40u);
    }
}

TEST(FuzzSeeds, KemSeedsAreWellFormed)
{
    SeededRng rng(1);
    const auto pair = KemKeyPair::generate(rng);
    const Bytes pub = seed("kem_key/public");
    const Bytes sec = seed("kem_key/secret");
    const Bytes ct = seed("kem_key/ciphertext");
    ASSERT_FALSE(pub.empty());
    ASSERT_FALSE(sec.empty());
    ASSERT_FALSE(ct.empty());
    EXPECT_EQ(KemPublicKey::deserialize(ByteView(pub).subspan(1)), pair.public_key());
    EXPECT_NO_THROW(KemSecretKey::deserialize(ByteView(sec).subspan(1)));
    EXPECT_NO_THROW(pair.secret_key().decapsulate(ByteView(ct).subspan(1)));
}

} // namespace
} // namespace sigproto
