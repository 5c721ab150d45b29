// AES-256-GCM-SIV against RFC 8452 appendix C and against output of the reference library.
#include "crypto/polyval.h"
#include "sigproto_test_util.h"

#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <optional>
#include <sigproto/errors.h>
#include <sigproto/gcm_siv.h>
#include <sstream>
#include <string>
#include <thread>

using sigproto::Aes256GcmSiv;
using sigproto::Bytes;
using sigproto::ErrorCode;

namespace {

using sigproto::test::to_hex;

// The vector file writes an empty field as "-".
Bytes from_hex(const std::string &hex)
{
    // Fields are read with >>, which skips white space, so a field left blank would shift all
    // later ones; the dash keeps its place.
    return hex == "-" ? Bytes {} : sigproto::test::hex(hex);
}

// Copies the secret into plain Bytes so that it can be compared with, and printed next to, the
// expected value.
Bytes bytes(const sigproto::SecretBytes &s)
{
    return Bytes(s.view().begin(), s.view().end());
}

// Gives nullopt when nothing is thrown, so a call that wrongly succeeds fails the comparison with
// its expected code. Exceptions of other types pass through.
std::optional<ErrorCode> error_of(const std::function<void()> &f)
{
    try {
        f();
    } catch (const sigproto::Error &e) {
        return e.code();
    }
    return std::nullopt;
}

// The tag's POLYVAL runs on the CPU's carry-less multiply where there is one; the vectors must
// hold on the portable path too.
template <class F> void on_both_polyval_paths(F check)
{
    for (const bool portable : {false, true}) {
        SCOPED_TRACE(portable ? "portable POLYVAL" : "POLYVAL on the CPU's multiply");
        sigproto::detail::polyval_force_portable(portable);
        check();
    }
    // The switch outlasts the call and the last round leaves it on. Without this reset the tests
    // that run later would use only the portable path. A failed ASSERT inside check leaves just
    // that lambda, so this line is still reached.
    sigproto::detail::polyval_force_portable(false);
}

} // namespace

TEST(Aes256GcmSiv, MatchesRfc8452Vectors)
{
    on_both_polyval_paths([] {
        std::ifstream in(SIGPROTO_TEST_DATA_DIR "/rfc8452_aes256_gcm_siv.txt");
        std::string line;
        int count = 0;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#')
                continue;
            SCOPED_TRACE("vector " + std::to_string(count));
            std::istringstream fields(line);
            std::string key, nonce, aad, pt, result;
            // The last column is the ciphertext with the tag appended, the same layout that
            // encrypt returns and decrypt takes.
            fields >> key >> nonce >> aad >> pt >> result;
            const Aes256GcmSiv cipher(from_hex(key));
            EXPECT_EQ(to_hex(cipher.encrypt(from_hex(pt), from_hex(nonce), from_hex(aad))), result);
            EXPECT_EQ(bytes(cipher.decrypt(from_hex(result), from_hex(nonce), from_hex(aad))),
                from_hex(pt));
            ++count;
        }
        // A file that is missing or cut short would run few or no rounds and pass unnoticed; the
        // fixed count turns that into a failure.
        EXPECT_EQ(count, 24);
    });
}

// The tag serves as the first counter block, and its first four bytes are a little-endian counter.
// With ffffffff there, the first block uses that value and the second uses 00000000. The other
// twelve bytes must stay as they are; a carry into them would spoil everything after byte 16. Both
// plaintexts, 32 and 24 bytes long, reach that second block.
TEST(Aes256GcmSiv, CounterWrapsInItsFirstFourBytes)
{
    // RFC 8452 appendix C.3: tags whose counter starts just below 2^32.
    const Bytes zero_key(32, 0), zero_nonce(12, 0);
    const Aes256GcmSiv cipher(zero_key);
    const struct
    {
        const char *pt, *result;
    } cases[] = {
        {"000000000000000000000000000000004db923dc793ee6497c76dcc03a98e108",
            "f3f80f2cf0cb2dd9c5984fcda908456cc537703b5ba70324a6793a7bf218d3eaffffffff00000000000000"
            "0000000000"},
        {"eb3640277c7ffd1303c7a542d02d3e4c0000000000000000",
            "18ce4f0b8cb4d0cac65fea8f79257b20888e53e72299e56dffffffff000000000000000000000000"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pt);
        EXPECT_EQ(to_hex(cipher.encrypt(from_hex(c.pt), zero_nonce, {})), c.result);
        EXPECT_EQ(bytes(cipher.decrypt(from_hex(c.result), zero_nonce, {})), from_hex(c.pt));
    }
}

TEST(Aes256GcmSiv, MatchesReferenceLibraryOnLongInput)
{
    on_both_polyval_paths([] {
        // Produced by the reference library (libsignal 0.103 Aes256GcmSiv): key 00..1f, nonce
        // a0..ab, AAD "v1:account:key", plaintext byte i = 7i + 3, 3000 bytes (many CTR batches).
        Bytes key(32), nonce(12), pt(3000);
        for (std::size_t i = 0; i < key.size(); ++i)
            key[i] = static_cast<std::uint8_t>(i);
        for (std::size_t i = 0; i < nonce.size(); ++i)
            nonce[i] = static_cast<std::uint8_t>(0xa0 + i);
        // The cast keeps the low eight bits: byte 36 is 255, and byte 37 would be 262 and becomes
        // 6. The length of 3000 is 187 full blocks and 8 bytes, so the partial last block is
        // covered too.
        for (std::size_t i = 0; i < pt.size(); ++i)
            pt[i] = static_cast<std::uint8_t>(i * 7 + 3);
        const std::string aad_text = "v1:account:key";
        const Bytes aad(aad_text.begin(), aad_text.end());

        const Aes256GcmSiv cipher(key);
        const Bytes ct = cipher.encrypt(pt, nonce, aad);
        // The tag adds 16 bytes to the 3000 of plaintext.
        ASSERT_EQ(ct.size(), 3016u);
        unsigned char digest[32];
        unsigned int len = 0;
        // Comparing a SHA-256 digest of the output stands in for listing all 3016 expected bytes.
        EVP_Digest(ct.data(), ct.size(), digest, &len, EVP_sha256(), nullptr);
        EXPECT_EQ(to_hex({digest, len}),
            "cd387944539f052a5c5f1e6ad38a44966c07d7f1bcbac3eae64acc8872584ccd");
        EXPECT_EQ(bytes(cipher.decrypt(ct, nonce, aad)), pt);
    });
}

// Each thread keeps the key schedule of the cipher it used last: ciphers used in turn, one made
// where a destroyed one stood, and another thread all seal as a cipher used alone.
TEST(Aes256GcmSiv, CiphersUsedInTurnAndOnOtherThreadsKeepTheirOwnKeys)
{
    const Bytes nonce(12, 3), aad {9}, pt(100, 0x42);
    // Builds a new cipher for each call and uses it once, which gives the reference values for the
    // shared use below.
    const auto alone
        = [&](std::uint8_t fill) { return Aes256GcmSiv(Bytes(32, fill)).encrypt(pt, nonce, aad); };
    const auto expectedA = alone(1);
    const auto expectedB = alone(2);
    // If the two keys gave equal output, a mix-up of key schedules could not be seen.
    ASSERT_NE(expectedA, expectedB);
    const Aes256GcmSiv a(Bytes(32, 1));
    std::optional<Aes256GcmSiv> b(Bytes(32, 2));
    // Each turn runs a, b, b, a, so the thread meets both cases: a change of cipher, where the
    // kept schedule must be replaced, and the same cipher twice in a row, where it may be reused.
    for (int turn = 0; turn < 3; ++turn) {
        EXPECT_EQ(a.encrypt(pt, nonce, aad), expectedA);
        EXPECT_EQ(b->encrypt(pt, nonce, aad), expectedB);
        EXPECT_EQ(bytes(b->decrypt(expectedB, nonce, aad)), pt);
        EXPECT_EQ(bytes(a.decrypt(expectedA, nonce, aad)), pt);
    }
    const Aes256GcmSiv same(Bytes(32, 2));
    b.reset();
    // std::optional stores its value inside itself, so the new cipher with key 1 stands at the
    // address where one with key 2 stood. An address alone would not tell them apart, and the two
    // checks below expect each cipher to follow its own key.
    b.emplace(Bytes(32, 1));
    EXPECT_EQ(same.encrypt(pt, nonce, aad), expectedB);
    EXPECT_EQ(b->encrypt(pt, nonce, aad), expectedA);
    Bytes elsewhere;
    // A new thread has no schedule kept from earlier use and must derive one from the cipher. The
    // join comes before elsewhere is read, so the two threads do not touch it at the same time.
    std::thread([&] { elsewhere = same.encrypt(pt, nonce, aad); }).join();
    EXPECT_EQ(elsewhere, expectedB);
    EXPECT_EQ(a.encrypt(pt, nonce, aad), expectedA);
}

TEST(Aes256GcmSiv, RejectsBadSizesAndAnyTampering)
{
    const Bytes key(32, 7), nonce(12, 1), aad {1, 2, 3};
    const Bytes pt(40, 0x5a);
    const Aes256GcmSiv cipher(key);
    // The result has 40 + 16 = 56 bytes: indices 0 to 39 are ciphertext and 40 to 55 are the tag.
    // The flipped positions below are chosen from this.
    const Bytes ct = cipher.encrypt(pt, nonce, aad);
    const auto flipped = [&](std::size_t at) {
        Bytes b = ct;
        b[at] ^= 0x01;
        return b;
    };
    // The arguments are captured by value, since many of them are temporaries that are gone by the
    // time the loop runs the case.
    const auto open = [&](Bytes c, Bytes n, Bytes a) {
        return [&cipher, c, n, a] { cipher.decrypt(c, n, a); };
    };

    // A nonce of the wrong length has its own code. Input too short to hold a tag gets the same
    // InvalidTag as input that fails authentication, so callers have one result for any message
    // that does not open.
    const struct
    {
        const char *why;
        std::function<void()> run;
        ErrorCode code;
    } cases[] = {
        {"31-byte key", [] { Aes256GcmSiv(Bytes(31)); }, ErrorCode::InvalidArgument},
        {"encrypt with 11-byte nonce", [&] { cipher.encrypt(pt, Bytes(11), aad); },
            ErrorCode::InvalidNonceSize},
        {"encrypt with 13-byte nonce", [&] { cipher.encrypt(pt, Bytes(13), aad); },
            ErrorCode::InvalidNonceSize},
        {"decrypt with empty nonce", open(ct, {}, aad), ErrorCode::InvalidNonceSize},
        {"empty input", open({}, nonce, aad), ErrorCode::InvalidTag},
        {"input one byte shorter than a tag", open(Bytes(15), nonce, aad), ErrorCode::InvalidTag},
        {"ciphertext bit flipped", open(flipped(0), nonce, aad), ErrorCode::InvalidTag},
        {"last ciphertext byte flipped", open(flipped(39), nonce, aad), ErrorCode::InvalidTag},
        {"tag bit flipped", open(flipped(55), nonce, aad), ErrorCode::InvalidTag},
        {"tag cut off", open(Bytes(ct.begin(), ct.end() - 1), nonce, aad), ErrorCode::InvalidTag},
        {"other nonce", open(ct, Bytes(12, 2), aad), ErrorCode::InvalidTag},
        {"other AAD", open(ct, nonce, Bytes {1, 2}), ErrorCode::InvalidTag},
        {"other key", [&] { Aes256GcmSiv(Bytes(32, 8)).decrypt(ct, nonce, aad); },
            ErrorCode::InvalidTag},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(error_of(c.run), c.code);
    }
}
