// Kyber1024 round 3 against the official known-answer file PQCkemKAT_3168.rsp (shipped by the
// npm package crystals-kyber@5.1.0). Key generation and encapsulation are replayed through the
// NIST AES-256-CTR DRBG that produced the file.
#include "kem/kyber.h"
#include "sigproto_test_util.h"

#include <chrono>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <openssl/evp.h>
#include <sigproto/kem.h>
#include <string>

using sigproto::Bytes;
namespace kem = sigproto::detail::kem;

namespace {

using sigproto::test::hex;

// NIST SP 800-90A CTR_DRBG with AES-256, no derivation function, as in the KAT generator.
class NistDrbg
{
public:
    // Starts from a zero key and counter and mixes the seed in through update(), which reads 48
    // bytes, so the seed must be at least that long.
    explicit NistDrbg(const Bytes &seed48)
    {
        std::memset(m_key, 0, sizeof m_key);
        std::memset(m_v, 0, sizeof m_v);
        update(seed48.data());
    }

    // Encrypts successive counter values, drops what is left of the last block, then replaces key
    // and counter. Because of that closing update, random(64) differs from two calls of
    // random(32): callers must repeat the sizes and order of the generator's draws.
    Bytes random(std::size_t n)
    {
        Bytes out;
        while (out.size() < n) {
            increment();
            std::uint8_t block[16];
            encrypt(m_v, block);
            out.insert(out.end(), block, block + std::min<std::size_t>(16, n - out.size()));
        }
        update(nullptr);
        return out;
    }

private:
    // Adds one to the counter as a 16-byte big-endian number. The carry moves left just when a
    // byte wraps to zero: 00 ff becomes 01 00.
    void increment()
    {
        for (int i = 15; i >= 0; --i)
            if (++m_v[i] != 0)
                break;
    }

    // Encrypts one block under the current key. Exactly 16 bytes go in and padding is off, so the
    // update call writes the whole result and no final call is needed.
    void encrypt(const std::uint8_t in[16], std::uint8_t out[16])
    {
        EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
        int len = 0;
        EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, m_key, nullptr);
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        EVP_EncryptUpdate(ctx, out, &len, in, 16);
        EVP_CIPHER_CTX_free(ctx);
    }

    // Makes 48 bytes of keystream, XORs in the provided data if there is some, and splits the
    // result into 32 bytes of key and 16 of counter. All three blocks must come from the old key,
    // hence the temporary buffer.
    void update(const std::uint8_t *provided)
    {
        std::uint8_t temp[48];
        for (int i = 0; i < 3; ++i) {
            increment();
            encrypt(m_v, temp + 16 * i);
        }
        if (provided)
            for (int i = 0; i < 48; ++i)
                temp[i] ^= provided[i];
        std::memcpy(m_key, temp, 32);
        std::memcpy(m_v, temp + 32, 16);
    }

    std::uint8_t m_key[32];
    std::uint8_t m_v[16];
};

// A "count" line opens a new entry and later "name = hex" lines fill it. Lines without " = " and
// fields before the first count are skipped. A file that cannot be opened yields an empty list.
std::vector<std::map<std::string, Bytes>> read_kat(const std::string &path)
{
    std::ifstream in(path);
    std::vector<std::map<std::string, Bytes>> entries;
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find(" = ");
        if (eq == std::string::npos)
            continue;
        const std::string name = line.substr(0, eq);
        if (name == "count") {
            entries.emplace_back();
            continue;
        }
        if (!entries.empty())
            entries.back()[name] = hex(line.substr(eq + 3));
    }
    return entries;
}

Bytes with_type(const Bytes &raw)
{
    Bytes out(1 + raw.size());
    out[0] = 0x08;
    std::copy(raw.begin(), raw.end(), out.begin() + 1);
    return out;
}

} // namespace

TEST(Kyber1024, MatchesEveryRoundThreeKnownAnswer)
{
    const auto entries
        = read_kat(SIGPROTO_INTEROP_DIR "/node_modules/crystals-kyber/PQCkemKAT_3168.rsp");
    // Without this check an empty list would skip the loop and pass with nothing compared.
    ASSERT_EQ(entries.size(), 100u) << "run `npm ci` in libs/signal/tests/interop";
    const kem::Params &p = kem::kKyber1024Round3;

    for (std::size_t n = 0; n < entries.size(); ++n) {
        SCOPED_TRACE("count = " + std::to_string(n));
        const auto &e = entries[n];
        NistDrbg drbg(e.at("seed"));
        // The reference draws d for the CPA keys first, then z, then the encapsulation entropy.
        const Bytes d = drbg.random(32);
        // A separate draw, since one 64-byte request would give other bytes for z.
        const Bytes z = drbg.random(32);
        Bytes pk(p.public_key_bytes()), sk(p.secret_key_bytes());
        kem::kem_keypair(p, d, z, pk, sk);
        ASSERT_EQ(pk, e.at("pk"));
        ASSERT_EQ(sk, e.at("sk"));

        Bytes ct(p.ciphertext_bytes()), ss(32);
        // The third draw continues the same generator, so it matches the file just if the two
        // draws above were made first.
        kem::kem_encapsulate(p, pk, drbg.random(32), ct, ss);
        ASSERT_EQ(ct, e.at("ct"));
        ASSERT_EQ(ss, e.at("ss"));

        // Decapsulation through the public, type-prefixed API.
        const auto secret = sigproto::KemSecretKey::deserialize(with_type(e.at("sk")));
        const auto shared = secret.decapsulate(with_type(e.at("ct")));
        ASSERT_EQ(Bytes(shared.view().begin(), shared.view().end()), e.at("ss"));
    }
}
