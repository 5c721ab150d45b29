// ML-KEM-768 against NIST's ACVP known answers (data/mlkem768_acvp.txt names the file and tcId of
// every case), through the generic KEM and through the split encapsulation the ratchet uses.
#include "crypto/keccak.h"
#include "kem/kyber.h"
#include "kem/mlkem768.h"
#include "sigproto_test_util.h"

#include <fstream>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sstream>
#include <string>
#include <vector>

using sigproto::Bytes;
using sigproto::ByteView;
namespace kem = sigproto::detail::kem;
namespace mlkem = sigproto::detail::kem::mlkem768;

namespace {

using sigproto::test::copy_of;
using sigproto::test::hex;
using sigproto::test::to_hex;

struct Case
{
    std::string source;
    std::vector<Bytes> fields;
    std::string last_word;
};

std::vector<Case> load(const std::string &kind)
{
    std::ifstream in(SIGPROTO_TEST_DATA_DIR "/mlkem768_acvp.txt");
    std::vector<Case> out;
    std::string line, source;
    while (std::getline(in, line)) {
        if (line.rfind("# ", 0) == 0) {
            source = line.substr(2);
            continue;
        }
        std::istringstream words(line);
        std::string word;
        words >> word;
        if (word != kind)
            continue;
        Case c {source, {}, {}};
        while (words >> word) {
            c.fields.push_back(hex(word));
            c.last_word = word;
        }
        out.push_back(std::move(c));
    }
    return out;
}

// The 64 bytes the ratchet sends ahead of t̂: ρ ‖ H(ek).
Bytes header_of(ByteView ek)
{
    Bytes header = copy_of(ek.last(32));
    const auto h = sigproto::detail::sha3_256(ek);
    header.insert(header.end(), h.begin(), h.end());
    return header;
}

// J(z ‖ c) of FIPS 203, through OpenSSL's SHAKE256 rather than our own Keccak.
Bytes rejection_key(ByteView z, ByteView c)
{
    Bytes in = copy_of(z);
    in.insert(in.end(), c.begin(), c.end());
    Bytes out(32);
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_shake256(), nullptr);
    EVP_DigestUpdate(ctx, in.data(), in.size());
    EVP_DigestFinalXOF(ctx, out.data(), out.size());
    EVP_MD_CTX_free(ctx);
    return out;
}

const kem::Params &kP = kem::kMlKem768;

} // namespace

TEST(MlKem768Acvp, KeyGeneration)
{
    const auto cases = load("keygen");
    ASSERT_EQ(cases.size(), 5u);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.source);
        ASSERT_EQ(c.fields.size(), 4u);
        const Bytes &d = c.fields[0], &z = c.fields[1], &ek = c.fields[2], &dk = c.fields[3];

        Bytes pk(kP.public_key_bytes()), sk(kP.secret_key_bytes());
        kem::kem_keypair(kP, d, z, pk, sk);
        EXPECT_EQ(to_hex(pk), to_hex(ek));
        EXPECT_EQ(to_hex(sk), to_hex(dk));

        Bytes seed = d;
        seed.insert(seed.end(), z.begin(), z.end());
        const auto keys = mlkem::generate(seed);
        EXPECT_EQ(
            keys.encapsulation_key, copy_of(ByteView(ek).first(mlkem::kEncapsulationKeySize)));
        EXPECT_EQ(keys.header, header_of(ek));
        EXPECT_EQ(copy_of(keys.decapsulation_key.view()), dk);
    }
}

TEST(MlKem768Acvp, Encapsulation)
{
    const auto cases = load("encaps");
    ASSERT_EQ(cases.size(), 6u);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.source);
        ASSERT_EQ(c.fields.size(), 4u);
        const Bytes &ek = c.fields[0], &m = c.fields[1], &ct = c.fields[2], &k = c.fields[3];

        Bytes out(kP.ciphertext_bytes()), ss(32);
        kem::kem_encapsulate(kP, ek, m, out, ss);
        EXPECT_EQ(to_hex(out), to_hex(ct));
        EXPECT_EQ(to_hex(ss), to_hex(k));

        const auto first = mlkem::encapsulate1(header_of(ek), m);
        EXPECT_EQ(first.ciphertext1, copy_of(ByteView(ct).first(mlkem::kCiphertext1Size)));
        EXPECT_EQ(copy_of(first.shared_secret.view()), k);
        const Bytes ct2 = mlkem::encapsulate2(
            ByteView(ek).first(mlkem::kEncapsulationKeySize), first.state.view());
        EXPECT_EQ(ct2, copy_of(ByteView(ct).last(mlkem::kCiphertext2Size)));
    }
}

// Valid ciphertexts and ones NIST modified, which must give the implicit-rejection key J(z ‖ c).
TEST(MlKem768Acvp, Decapsulation)
{
    const auto cases = load("decaps");
    ASSERT_EQ(cases.size(), 4u);
    int rejected = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.source);
        ASSERT_EQ(c.fields.size(), 3u);
        const Bytes &dk = c.fields[0], &ct = c.fields[1], &k = c.fields[2];

        Bytes ss(32);
        kem::kem_decapsulate(kP, dk, ct, ss);
        EXPECT_EQ(to_hex(ss), to_hex(k));
        const auto split = mlkem::decapsulate(dk, ByteView(ct).first(mlkem::kCiphertext1Size),
            ByteView(ct).last(mlkem::kCiphertext2Size));
        EXPECT_EQ(copy_of(split.view()), k);

        const bool modified = c.source.find("modified ciphertext") != std::string::npos;
        EXPECT_EQ(k == rejection_key(ByteView(dk).last(32), ct), modified);
        rejected += modified;
    }
    EXPECT_EQ(rejected, 2);
}

// NIST's invalid keys in release 1.1.0.40 are 1600 bytes long and only reach the size check; the
// modulus check gets keys of the right size with one coefficient at or past q, whose header is
// computed over the changed bytes so that only the coefficient can fail them.
TEST(MlKem768Acvp, EncapsulationKeyCheck)
{
    const auto cases = load("ekcheck");
    ASSERT_EQ(cases.size(), 3u);
    Bytes valid;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.source);
        ASSERT_EQ(c.fields.size(), 2u);
        const Bytes &ek = c.fields[0];
        const bool passed = c.last_word == "1";
        EXPECT_EQ(
            mlkem::key_matches_header(ByteView(ek).first(ek.size() - 32), header_of(ek)), passed);
        if (passed)
            valid = ek;
    }
    ASSERT_EQ(valid.size(), 1184u);

    struct
    {
        std::size_t byte;
        bool high; // the coefficient in the upper 12 bits of the 3-byte group
        unsigned value;
    } const coefficients[] = {{0, false, 3329}, {0, true, 3329}, {381, true, 4095},
        {768, false, 3330}, {1149, true, 3329}};
    for (const auto &co : coefficients) {
        SCOPED_TRACE("byte " + std::to_string(co.byte) + (co.high ? " high" : " low") + " = "
            + std::to_string(co.value));
        Bytes ek = valid;
        if (co.high) {
            ek[co.byte + 1] = static_cast<std::uint8_t>((ek[co.byte + 1] & 0x0f) | (co.value << 4));
            ek[co.byte + 2] = static_cast<std::uint8_t>(co.value >> 4);
        } else {
            ek[co.byte] = static_cast<std::uint8_t>(co.value);
            ek[co.byte + 1] = static_cast<std::uint8_t>((ek[co.byte + 1] & 0xf0) | (co.value >> 8));
        }
        EXPECT_FALSE(mlkem::key_matches_header(
            ByteView(ek).first(mlkem::kEncapsulationKeySize), header_of(ek)));
    }
}
